// Windows: the route and interface change notifications of the IP helper. Their callbacks run on
// system threads and only set an event; the waiting happens on the watch's own thread. The
// notifications are cancelled in the destructor, never from a callback (that would deadlock), and
// the callbacks take no lock that the cancelling thread could hold.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdlib>

#include "platform/network_change_waiter.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

struct EventCloser {
  void operator()(HANDLE h) const noexcept {
    if (h) CloseHandle(h);
  }
};
using OwnedEvent = std::unique_ptr<void, EventCloser>;

void CALLBACK on_route_change(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
  SetEvent(static_cast<HANDLE>(context));
}
void CALLBACK on_interface_change(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  SetEvent(static_cast<HANDLE>(context));
}

class Win32NetworkChangeWaiter final : public NetworkChangeWaiter {
 public:
  Win32NetworkChangeWaiter(OwnedEvent changed, OwnedEvent cancel) : changed_(std::move(changed)), cancel_(std::move(cancel)) {}
  ~Win32NetworkChangeWaiter() override {
    // Returns once no callback runs any more, so the event outlives every SetEvent.
    if (route_) CancelMibChangeNotify2(route_);
    if (interface_) CancelMibChangeNotify2(interface_);
  }
  Win32NetworkChangeWaiter(const Win32NetworkChangeWaiter&) = delete;
  Win32NetworkChangeWaiter& operator=(const Win32NetworkChangeWaiter&) = delete;

  std::expected<void, std::string> subscribe() {
    if (DWORD rc = NotifyRouteChange2(AF_INET, on_route_change, changed_.get(), FALSE, &route_); rc != NO_ERROR) {
      route_ = nullptr;
      return std::unexpected("cannot listen for route changes: " + os_error_text(rc));
    }
    if (DWORD rc = NotifyIpInterfaceChange(AF_INET, on_interface_change, changed_.get(), FALSE, &interface_);
        rc != NO_ERROR) {
      interface_ = nullptr;
      return std::unexpected("cannot listen for interface changes: " + os_error_text(rc));
    }
    return {};
  }

  std::expected<NetworkEvent, std::string> wait(std::optional<std::chrono::milliseconds> timeout) override {
    // The cancel event first: set along with a change, the lowest index answers.
    HANDLE handles[2] = {cancel_.get(), changed_.get()};
    DWORD ms = INFINITE;
    if (timeout) ms = static_cast<DWORD>(std::min<long long>(timeout->count(), INFINITE - 1));
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, ms);
    if (r == WAIT_OBJECT_0) return NetworkEvent::cancelled;
    if (r == WAIT_OBJECT_0 + 1) return NetworkEvent::changed;  // auto-reset: a burst is one event
    if (r == WAIT_TIMEOUT) return NetworkEvent::quiet;
    return std::unexpected("cannot wait for network changes: " + os_error_text(GetLastError()));
  }

  void cancel() noexcept override { SetEvent(cancel_.get()); }

 private:
  OwnedEvent changed_;
  OwnedEvent cancel_;
  HANDLE route_ = nullptr;
  HANDLE interface_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<NetworkChangeWaiter>, std::string> watch_network_changes() {
#if NIMBRA_TEST_HOOKS
  if (const wchar_t* file = _wgetenv(L"NIMBRA_SIMNET"); file != nullptr && *file != 0)
    return watch_simulated_network(std::filesystem::path(file));
#endif
  OwnedEvent changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));  // auto reset
  OwnedEvent cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));    // manual reset: stays set
  if (!changed || !cancel) return std::unexpected("cannot make the network watch's events: " + os_error_text(GetLastError()));
  auto waiter = std::make_unique<Win32NetworkChangeWaiter>(std::move(changed), std::move(cancel));
  if (auto subscribed = waiter->subscribe(); !subscribed) return std::unexpected(subscribed.error());
  return waiter;
}

}  // namespace nimbra::platform
