// The feedback command.
#include <array>

#include "app/dispatcher.hpp"
#include "app/feedback.hpp"

namespace velmor {
namespace {

// Every argument is required: the first one that is missing or wrongly typed returns its error,
// and nothing is sent.
CommandResult send_feedback_command(const Args& args) {
  auto category = args.get<std::string>("category");
  if (!category) return std::unexpected(category.error());
  auto message = args.get<std::string>("message");
  if (!message) return std::unexpected(message.error());
  auto contact = args.get<std::string>("contact");
  if (!contact) return std::unexpected(contact.error());
  auto locale = args.get<std::string>("locale");
  if (!locale) return std::unexpected(locale.error());
  auto sent = send_feedback(*category, *message, *contact, *locale);
  // Error codes from `send_feedback` pass through unchanged; a success answers null.
  if (!sent) return std::unexpected(sent.error());
  return Json(nullptr);
}

constexpr std::array FEEDBACK_COMMANDS{
    Command{"send_feedback", Runs::task, send_feedback_command},
};

}  // namespace

std::span<const Command> feedback_commands() { return FEEDBACK_COMMANDS; }

}  // namespace velmor
