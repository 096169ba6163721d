/*
 * Builds help pages from what a CLI::App knows about itself, so that they follow the options as
 * defined. render_help collects rows of label and description for each section and passes them to
 * append_section, which aligns them; usage_line also stands alone. Nothing here changes the app or
 * prints.
 */
#include "main/help_text.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tolvane {

namespace {

using Row = std::pair<std::string, std::string>;

bool is_help_or_version(const CLI::App& app, const CLI::Option* opt) {
    return opt == app.get_help_ptr() || opt == app.get_version_ptr();
}

std::vector<const CLI::Option*> positionals(const CLI::App& app) {
    return app.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

std::string positional_label(const CLI::Option* opt) {
    std::string label = "[" + opt->get_type_name() + "]";
    // A positional that takes several values is marked as repeating: type FILE gives "[FILE]..."
    // instead of "[FILE]".
    if (opt->get_items_expected_max() > 1)
        label += "...";
    return label;
}

std::string option_label(const CLI::Option* opt) {
    std::string label;
    const auto& shorts = opt->get_snames();
    const auto& longs = opt->get_lnames();
    // Four spaces take the place of "-x, ", so that long names line up whether or not a short one
    // exists.
    label += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
    if (!longs.empty())
        label += "--" + longs.front();
    // A flag expects no items and so gets no value placeholder.
    if (opt->get_items_expected_max() != 0)
        label += " <" + opt->get_type_name() + ">";
    return label;
}

std::string option_description(const CLI::Option* opt) {
    std::string text = opt->get_description();
    if (!opt->get_default_str().empty())
        text += " [default: " + opt->get_default_str() + "]";
    return text;
}

void append_section(std::string& out, const char* title, const std::vector<Row>& rows) {
    if (rows.empty())
        return;
    // The longest label sets the column: with labels of 4 and 9 characters the width is 9, and the
    // shorter one gets five spaces of padding before the two-space gap.
    std::size_t width = 0;
    for (const auto& [left, right] : rows)
        width = std::max(width, left.size());
    fmt::format_to(std::back_inserter(out), "\n{}:\n", title);
    for (const auto& [left, right] : rows)
        fmt::format_to(std::back_inserter(out), "  {:<{}}  {}\n", left, width, right);
}

}  // namespace

std::string usage_line(const CLI::App& app, const std::string& path) {
    std::string line = "Usage: " + path;
    // Help and version do not count here: a command with no other options shows no "[OPTIONS]".
    auto own = app.get_options(
        [&](const CLI::Option* o) { return !o->get_positional() && !is_help_or_version(app, o); });
    if (!own.empty())
        line += " [OPTIONS]";
    for (const auto* p : positionals(app))
        line += " " + positional_label(p);
    // The always-true filter selects the overload that lists the defined subcommands; without a
    // filter CLI11 returns those parsed from the command line.
    if (!app.get_subcommands([](const CLI::App*) { return true; }).empty())
        line += " <COMMAND>";
    return line;
}

std::string render_help(const CLI::App& app, const std::string& path) {
    std::string out;
    if (!app.get_description().empty())
        out += app.get_description() + "\n\n";
    out += usage_line(app, path) + "\n";

    std::vector<Row> commands;
    for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        commands.emplace_back(sub->get_name(), sub->get_description());
    append_section(out, "Commands", commands);

    std::vector<Row> arguments;
    for (const auto* p : positionals(app))
        arguments.emplace_back(positional_label(p), p->get_description());
    append_section(out, "Arguments", arguments);

    // Help and version come last, after the command's own options.
    std::vector<Row> options;
    for (const auto* o : app.get_options()) {
        if (!o->get_positional() && !is_help_or_version(app, o))
            options.emplace_back(option_label(o), option_description(o));
    }
    // Either pointer is null when the app does not define that option.
    for (const auto* o : {app.get_help_ptr(), app.get_version_ptr()}) {
        if (o)
            options.emplace_back(option_label(o), option_description(o));
    }
    append_section(out, "Options", options);
    return out;
}

}  // namespace tolvane
