#include "main/program.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/args.hpp"
#include "log/setup.hpp"
#include "main/env.hpp"
#include "main/log.hpp"
#include "main/logging.hpp"
#include "main/serve.hpp"
#include "main/service.hpp"
#include "main/settings.hpp"
#include "tui/run.hpp"

namespace morlith::startup {
Result<void> run(int argc, char** argv) {
  ProcessEnv env;
  (void)load_dotenv(dotenv_places(env), env);
  copy_legacy_variables(env);
  Args args = Args::parse(argc, argv);
  join_home(args, env);

  if (args.command) {
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    switch (*args.command) {
      case CliCommand::kStart:
        return start_service_daemon(args, arguments);
      case CliCommand::kStop:
        return stop_service(args.data_dir);
      case CliCommand::kRestart:
        return restart_service(args, arguments);
      case CliCommand::kStatus:
        print_status(args.data_dir);
        return {};
      case CliCommand::kLogs:
        return follow_logs(args.data_dir);
      case CliCommand::kTui:
        break;  // the menu, after logging is set up
    }
  }

  MORLITH_TRY(set_up_logging(args.data_dir, args.daemon));
  if (args.command == CliCommand::kTui) {
    // The menu takes the place of the merge with the settings file.
    std::optional<Args> confirmed = MORLITH_TRY(tui::run(args));
    if (!confirmed) {
      log().info("用户取消，退出。");
      return {};
    }
    log().info("TUI 配置完成，启动服务...");
    args = std::move(*confirmed);
  } else {
    args = settle_settings(std::move(args));
  }

  export_computer_settings(args, env);  // before the diagnostics, which read them too
  log_diagnostics(args);
  warn_missing_token_tables();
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
  log::flush_on_terminate();  // a terminate() still writes the last lines
  const Result<void> result = run(argc, argv);
  morlith::log::flush_output();  // the last lines, before the process ends
  return exit_status(result);
}

}  // namespace morlith::startup
