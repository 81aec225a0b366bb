/*
 * Runs the local file search as one awaited step. It narrows the search to the files of the named
 * vector stores, then takes the index from the cache, or an empty index when there is no store.
 * inject_file_search_context() writes the results into the request, and the same results become
 * the response's output item and input item.
 */
#include "search/request_step.hpp"

#include "search/local_search.hpp"

namespace morlith::search {

boost::asio::awaitable<LocalSearchItems> run_local_file_search(std::shared_ptr<IndexCache> cache,
                                                               std::shared_ptr<const files::FileStore> files,
                                                               const vector_stores::VectorStoreRegistry* vector_stores,
                                                               FileSearchOptions options, ResponsesRequest& request) {
  std::optional<std::unordered_set<std::string>> filter;
  // Without a registry the filter stays empty and a null pointer is passed on below, so no store
  // restricts the search.
  if (vector_stores) filter = vector_stores->file_ids_for_stores(options.store_ids);
  // The query is read before the search changes the request's instructions.
  const std::string query = local_file_search_query(request);

  // Plain statements around co_await: g++ 12 mishandles a co_await inside
  // a conditional expression.
  std::shared_ptr<const SearchIndex> index;
  if (files) {
    index = co_await cache->get(std::move(files));
  } else {
    index = std::make_shared<const SearchIndex>();
  }
  const std::vector<json::Value> results = inject_file_search_context(
      *index, request, query, filter ? &*filter : nullptr, options.max_num_results, options.score_threshold);
  // With no results it returns before record_search_options(), so the request's metadata stays
  // untouched and both lists are empty.
  if (results.empty()) co_return LocalSearchItems{};

  record_search_options(options, *request.metadata);
  LocalSearchItems items;
  if (auto item = local_file_search_call_output_item(results, query, options.store_ids)) {
    items.output_items.push_back(std::move(*item));
  }
  if (auto item = local_file_search_input_item(results, query, options.store_ids)) {
    items.input_items.push_back(std::move(*item));
  }
  co_return items;
}

}  // namespace morlith::search
