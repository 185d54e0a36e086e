/*
 * Selects a command by comparing the arguments with a table of exact forms and calls the function
 * stored there. `main` turns the result into an exit status and prints the error line; arguments
 * that match no form get the usage text first.
 */
#include "command_line.hpp"

#include <cstdio>

#include "apply.hpp"
#include "console.hpp"
#include "prepare_install.hpp"
#include "remote/remote_update.hpp"
#include "ssh/provision.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::command_line {

namespace {

// One form: the command word, then its option and the option's value; a form without an option is
// the command word alone (and `run` gets an empty value).
struct Form {
    std::string_view command;
    std::string_view option;
    Result<void> (*run)(const std::string& value);
};

constexpr Form forms[] = {
    {"apply", "--request", [](const std::string& file) { return apply::apply(file); }},
    {"prepare-install", "--install-root", [](const std::string& dir) { return prepare_install::prepare(dir); }},
    {"remote", "--request", [](const std::string& file) { return remote::apply(file); }},
    {"ssh", "", [](const std::string&) { return ssh::apply(); }},
};

// The argument count must be exact, so an extra word or a missing value is refused: `apply
// --request` has two words and does not match, nor does `ssh` followed by anything.
bool matches(const Form& form, std::span<const std::string> args) {
    if (form.option.empty()) return args.size() == 1 && args[0] == form.command;
    return args.size() == 3 && args[0] == form.command && args[1] == form.option;
}

}  // namespace

Result<void> run(std::span<const std::string> args) {
    bool text = true;
    // One argument that is not valid UTF-8 rules out every form, so no command receives such a
    // value.
    for (const auto& a : args) text = text && platform::is_valid_utf8(a);
    if (text)
        for (const Form& form : forms)
            if (matches(form, args)) return form.run(form.option.empty() ? std::string() : args[2]);
    std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
    return fail("invalid updater arguments");
}

int main(std::span<const std::string> args) {
    if (auto outcome = run(args); !outcome) {
        console::line(outcome.error());
        return 1;
    }
    return 0;
}

}  // namespace velloro::updater::command_line
