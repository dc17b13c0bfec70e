// The one piece of Boost.Context that its ucontext fibers need from the compiled library: the
// fiber that runs on each thread. Debian builds the library for its assembly fibers (fcontext),
// which AddressSanitizer cannot follow from stack to stack; the sanitizer build switches with
// ucontext, which tells the sanitizer of each switch (loop_coroutines.cpp), and so brings its own
// copy of this, as the library's sources define it.
#include <boost/context/fiber_ucontext.hpp>

namespace boost::context::detail {

namespace {

// The thread's own context, made as the thread first needs it and ended with the thread.
thread_local fiber_activation_record* current_record = nullptr;
thread_local std::size_t records_made = 0;

}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
    if (records_made++ == 0) {
        current_record = new fiber_activation_record();
    }
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
    if (--records_made == 0) {
        delete current_record;
    }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
    thread_local static fiber_activation_record_initializer initializer;
    return current_record;
}

}  // namespace boost::context::detail
