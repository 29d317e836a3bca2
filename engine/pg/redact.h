// Texts about a connection string made fit to show. libpq quotes the
// connection string, or the token it could not take, in its messages
// ("invalid percent-encoded token: "..."", a URI with a broken host quoted
// whole), and a connection string may hold a password: in the URI's user
// information (postgresql://user:PASSWORD@host/db), as a query parameter
// (?password=...), or as password=... in the key-value form. Nothing the
// library or the tools print about a connection goes out without passing
// through here first.
#pragma once

#include <string>
#include <string_view>

namespace kalvoio::engine {

// What stands in for a password that is not shown.
inline constexpr std::string_view kHiddenPassword = "***";

// `conninfo` (a URI or a key-value string) with every password in it
// replaced by kHiddenPassword; the rest (user, hosts, ports, database,
// other parameters) as it is.
std::string redact_conninfo(std::string_view conninfo);

// A message of libpq about `conninfo` with every password of `conninfo`
// hidden: text between double quotes that comes from the connection
// string keeps what it says but not a password (a quoted URI is shown
// redacted, a quoted token that is the password or a part of it is
// hidden), and no password of `conninfo` is left anywhere else either.
std::string redact_message(std::string_view message, std::string_view conninfo);

}  // namespace kalvoio::engine
