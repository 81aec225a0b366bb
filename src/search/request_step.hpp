// File: search/request_step.hpp
//
// The local file search as one step of the create-response entry, after the
// request's file references have been resolved and before the request is
// translated: it runs the search, records it in the request, and gives the
// items that record it in the response.
//
// Example:
//   if (std::optional<FileSearchOptions> options = file_search_options(request)) {
//     LocalSearchItems items = co_await run_local_file_search(
//         state->search_index, state->files, state->vector_stores.get(), std::move(*options), request);
//   }
//   // items.output_items: zero or one "file_search_call" item, to go ahead of
//   //   a completed response's output
//   // items.input_items: zero or one "file_search_context" item, recorded
//   //   after the request's own input items
//
// See search/local_search.hpp for the search and search/file_search_items.hpp
// for the options and items.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "files/file_store.hpp"
#include "json/value.hpp"
#include "search/file_search_items.hpp"
#include "search/index_cache.hpp"
#include "types/request.hpp"
#include "vector_stores/registry.hpp"

namespace morlith::search {

struct LocalSearchItems {
  std::vector<json::Value> output_items;
  std::vector<json::Value> input_items;
};

// run_local_file_search()
//
// The search of a request that asks for one, with `options` its
// file_search_options() (read once, before the call; the request's tools
// are not read again): the vector stores they name restrict the search
// (VectorStoreRegistry::file_ids_for_stores; no registry, no restriction);
// the index comes from `cache` over `files` (an empty index when `files` is
// null). With results, the request carries the results block in its
// instructions and the search's metadata keys (the two of
// inject_file_search_context() and those of record_search_options()), and
// both item lists hold one item built from the same result objects.
// Otherwise the request is unchanged and both lists are empty. Never
// fails. `cache` must not be null; `request` must outlive the awaited
// call.
[[nodiscard]] boost::asio::awaitable<LocalSearchItems> run_local_file_search(
    std::shared_ptr<IndexCache> cache, std::shared_ptr<const files::FileStore> files,
    const vector_stores::VectorStoreRegistry* vector_stores, FileSearchOptions options, ResponsesRequest& request);

}  // namespace morlith::search
