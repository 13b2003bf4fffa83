// pelm-relay's own compiled Asio and Beast (every other file includes only their
// declarations).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
