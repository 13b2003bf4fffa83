#pragma once
// Where a server runs the connections it accepts (the runtime's threads: core/runtime.hpp).

#include <boost/asio/any_io_executor.hpp>

namespace zerva::core {

// The cores this process may run on: a process held to a few of the machine's cores
// (taskset, a container's cpuset) that ran a thread per core of the machine had its
// threads queue for those few, each hand-off between them a wake-up and a switch.
unsigned usable_cores();

// The threads of a server's runtime: half the usable cores, at least one. A server does
// not have the machine to itself: its database, its git children and its blocking jobs
// take cores too, and so, on a small machine, do its clients. A thread more than the load
// needs is not free either: each sleeps in its own poll and is woken for each request
// that comes its way, which on a virtual machine costs more than a small request's own
// work. With half the cores a server of eight answered a quarter more requests a second
// on the same machine, at a quarter less processor time each, and on two cores shared
// with its database and one client it served a clone of 5,000 files about a quarter
// sooner.
unsigned runtime_threads();

// The executor for the task of a connection just accepted on `ex`: in a multi-threaded
// runtime, the contexts of its threads in turn; elsewhere `ex` itself.
boost::asio::any_io_executor next_thread_executor(const boost::asio::any_io_executor& ex);

} // namespace zerva::core
