#pragma once
// Content hosts whose answers over plain HTTP the machine takes as
// authentic: <root>/system/plain-http-hosts.txt, one "host" (port 80) or
// "host:port" a line, "#" to the end of a line is a comment. It is machine
// state, as the trusted code-signing roots are: the machine's owner (or a
// test, a demo, for its loopback servers) writes it; no option of a program
// and no environment variable adds a host.
#include <string>

namespace nr::platform {

// The file's path (whether or not it exists).
std::string plainHttpHostsFile();

// True when `url` is "http://host[:port]/..." and the file lists that host
// and port. Host names compare without regard to case; a URL with a user
// name, or of another scheme, is never listed.
bool plainHttpHostTrusted(const std::string& url);

}  // namespace nr::platform
