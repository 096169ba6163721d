/*
 * Prepares the process and the logger before parsing, then lets the parser's result or the
 * command's outcome decide the exit status.
 */
#include <string>
#include <vector>

#include "core/log.hpp"
#include "main/cli_parser.hpp"
#include "main/dispatch.hpp"
#include "main/exit_status.hpp"
#include "main/process_setup.hpp"

int main(int argc, char** argv) {
    using namespace tolvane;
    prepare_process();
    install_default_log_filter();
    log::init_from_env();
    auto cli = parse_cli(std::vector<std::string>(argv, argv + argc));
    if (!cli)
        return finish_parse(cli.error());
    return finish_command(dispatch(*cli));
}
