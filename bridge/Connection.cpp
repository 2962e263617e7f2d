// What both backends of the connection share.
#include "bridge/Connection.h"

namespace bridge {

bool logIn(Connection &connection, const Credentials &login, std::string &why) {
  // Without a user, AUTH takes the password alone, which Redis checks against its default user.
  const std::optional<resp::Reply> reply =
      login.user.empty() ? connection.call({"AUTH", login.password})
                         : connection.call({"AUTH", login.user, login.password});
  if (!reply) {
    why = connection.error();
    return false;
  }
  if (reply->type == resp::Reply::Type::Error) {
    why = "login refused: " + reply->text;
    return false;
  }
  return true;
}

std::string textOf(const resp::Reply &reply) {
  using Type = resp::Reply::Type;
  // A reply of another type and an empty bulk string both give empty text; a caller that must tell
  // them apart has to look at the type.
  return reply.type == Type::Status || reply.type == Type::Error || reply.type == Type::Bulk
             ? reply.text
             : std::string();
}

} // namespace bridge
