#pragma once

// The small HTTP/1.1 server, written in Python, that stands behind the
// private nginx (echo, chunked and delayed answers) and plays the
// misbehaving servers. Written into a fixture's own folder and run with the
// system's python3; it binds 127.0.0.1 port 0 and prints "listening <port>".

namespace kshttp::testing::detail {

extern const char kFakeHttpScript[];

}  // namespace kshttp::testing::detail
