#include "main/program.hpp"

#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/args.hpp"
#include "log/log.hpp"
#include "main/env.hpp"
#include "main/logging.hpp"
#include "main/serve.hpp"
#include "main/settings.hpp"

namespace morlith::startup {
namespace {

spdlog::logger& log() {
  static spdlog::logger& l = log::get("morlith");
  return l;
}

}  // namespace

Result<void> run(int argc, char** argv) {
  ProcessEnv env;
  (void)load_dotenv(dotenv_places(env), env);
  copy_legacy_variables(env);
  Args args = Args::parse(argc, argv);
  join_home(args, env);

  if (args.command) {
    // The service commands and the menu come with their own modules; until
    // then they refuse plainly instead of starting a server.
    return fail(fmt::format("the `{}` command is not available in this build",
                            cli_command_name(*args.command)));
  }

  MORLITH_TRY(set_up_logging(args.data_dir, args.daemon));
  args = settle_settings(std::move(args));
  log_diagnostics(args);
  ModelMap model_map = model_map_or_empty(args.model_map);
  boost::urls::url upstream = MORLITH_TRY(validate_upstream(args.upstream));
  std::optional<boost::urls::url> vision_upstream;
  if (!args.vision_upstream.empty()) {
    vision_upstream = MORLITH_TRY(validate_upstream(args.vision_upstream));
    log().info("vision upstream configured: {}", display_url_text(args.vision_upstream));
  }
  return serve(ServeInput{std::move(args), std::move(model_map), std::move(upstream),
                          std::move(vision_upstream)});
}

int exit_status(const Result<void>& result) {
  if (result) return 0;
  const std::string text = result.error().report() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

int main_entry(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed peer or log pipe is an error value, not a signal
  log::route_default_logger();
  return exit_status(run(argc, argv));
}

}  // namespace morlith::startup
