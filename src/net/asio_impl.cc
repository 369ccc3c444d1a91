// Asio and Beast, compiled once for the whole program. Asio's SSL layer is
// compiled only into the benchmark peer, the one user of it.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
