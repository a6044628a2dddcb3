/*
 * Writes the title and the message to stderr for runs that have no window. Nobody can answer
 * there, so show returns false, the same result as a declined question.
 */
#include <hostwarden/error/message_dialog.h>

#include <cstdio>
#include <fmt/format.h>

namespace hostwarden::error {

namespace {

class HeadlessMessageDialogs final : public MessageDialogs {
public:
    bool show(MessageDialogRequest const& request) override
    {
        auto text = fmt::format("hostwarden: {}\n{}\n", request.title, request.message);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return false;
    }
};

} // namespace

std::unique_ptr<MessageDialogs> headless_message_dialogs() { return std::make_unique<HeadlessMessageDialogs>(); }

} // namespace hostwarden::error
