// Boost.URL has no compiled library in the distribution: it is compiled
// once, here. Code elsewhere that uses Boost.URL links ks_net_httptext
// instead of including this header a second time (duplicate symbols).
#include <boost/url/src.hpp>
