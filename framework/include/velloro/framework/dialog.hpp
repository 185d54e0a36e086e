// dialog.hpp — native message dialogs; the answer arrives later through a callback on the main thread.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace velloro::framework {

class App;

enum class MessageKind { Info, Warning, Error, Question };

enum class DialogButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
    std::string title{};
    std::string message{};
    MessageKind kind = MessageKind::Info;
    DialogButtons buttons = DialogButtons::Ok;
    // Labels replacing the standard ones (OK/Yes and Cancel/No), when given.
    std::optional<std::string> ok_label{};
    std::optional<std::string> cancel_label{};
    std::optional<std::string> parent_window{};  // label of the window the dialog belongs to
};

// Called once: true for OK/Yes, false for Cancel/No or when the dialog was dismissed.
using DialogAnswer = std::function<void(bool accepted)>;

// Shows the dialog from any thread (it is posted to the main thread). Needs the builder's dialog
// support; without it the answer is false at once.
void show_message_dialog(const App& app, MessageDialog dialog, DialogAnswer answer);

}  // namespace velloro::framework
