#include "WireParts.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstring>

namespace lumbus_usbwire {

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (Valid()) {
        Add(stop_.Get(), EPOLLIN, kStopTag);
    }
}

bool EventLoop::Add(int fd, uint32_t events, void* tag) {
    return Control(EPOLL_CTL_ADD, fd, events, tag);
}

bool EventLoop::Modify(int fd, uint32_t events, void* tag) {
    return Control(EPOLL_CTL_MOD, fd, events, tag);
}

bool EventLoop::Control(int op, int fd, uint32_t events, void* tag) {
    epoll_event entry{};
    entry.events = events;
    entry.data.ptr = tag;
    return ::epoll_ctl(epoll_.Get(), op, fd, &entry) == 0;
}

void EventLoop::RequestStop() {
    ::eventfd_write(stop_.Get(), 1);
}

bool EventLoop::Wait(std::optional<Clock::time_point> due, std::vector<void*>* ready) {
    ready->clear();
    int timeout = -1;
    if (due) {
        // Whole milliseconds, rounded up: the chip's timer counts in them.
        const auto left = std::max(*due - Clock::now(), Clock::duration::zero());
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    epoll_event events[16];
    const int count = ::epoll_wait(epoll_.Get(), events, 16, timeout);
    if (count < 0) {
        return errno == EINTR;
    }
    for (int i = 0; i < count; ++i) {
        void* const tag = events[i].data.ptr;  // by value: epoll_event is packed
        ready->push_back(tag);
    }
    return true;
}

bool ListeningWire::Begin(const ListenAddress& address, std::string* error) {
    if (!link_.Valid() || !loop_.Valid()) {
        *error = "cannot start the " + Name() + " wire: " + std::strerror(errno);
        return false;
    }
    listen_ = Listen(address, error);
    if (!listen_.Valid()) {
        return false;
    }
    where_ = Describe(address, listen_.Get());
    unixPath_ = address.unix ? address.path : std::string();
    if (!loop_.Add(listen_.Get(), EPOLLIN, &listen_) ||
        !loop_.Add(link_.WakeFd(), EPOLLIN, &link_)) {
        *error = "cannot start the " + Name() + " wire: " + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

lumbus_posix::UniqueFd ListeningWire::AcceptOne() {
    lumbus_posix::UniqueFd fd(
        ::accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.Valid()) {
        SendAtOnce(fd.Get());
    }
    return fd;
}

void ListeningWire::Stop() {
    if (thread_.joinable()) {
        loop_.RequestStop();
        thread_.join();
    }
    if (!unixPath_.empty()) {
        ::unlink(unixPath_.c_str());
        unixPath_.clear();
    }
}

std::string CheckWireAddress(WireKind kind, const std::string& where) {
    const bool usbip = kind == WireKind::Usbip;
    ListenAddress address;
    std::string error;
    if (!ParseListenAddress(where, usbip, kUsbipDefaultHost, &address, &error)) {
        return (usbip ? "--usbip: " : "--usbredir: ") + error;
    }
    return {};
}

std::unique_ptr<Wire> StartWire(WireKind kind, const std::string& where,
                                lumbus_module::ModuleCore& core,
                                std::function<void(const std::string&)> onError,
                                std::string* error) {
    const bool usbip = kind == WireKind::Usbip;
    ListenAddress address;
    if (!ParseListenAddress(where, usbip, kUsbipDefaultHost, &address, error)) {
        return nullptr;
    }
    std::unique_ptr<ListeningWire> wire =
        usbip ? MakeUsbip(core, std::move(onError)) : MakeUsbredir(core, std::move(onError));
    if (!wire->Begin(address, error)) {
        return nullptr;
    }
    return wire;
}

}  // namespace lumbus_usbwire
