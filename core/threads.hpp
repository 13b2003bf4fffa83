#pragma once
// Where a server runs the connections it accepts (the runtime's threads: core/runtime.hpp).

#include <boost/asio/any_io_executor.hpp>

namespace zerva::core {

// The cores this process may run on: a process held to a few of the machine's cores
// (taskset, a container's cpuset) that ran a thread per core of the machine had its
// threads queue for those few, each hand-off between them a wake-up and a switch.
unsigned usable_cores();

// The executor for the task of a connection just accepted on `ex`: in a multi-threaded
// runtime, the contexts of its threads in turn; elsewhere `ex` itself.
boost::asio::any_io_executor next_thread_executor(const boost::asio::any_io_executor& ex);

} // namespace zerva::core
