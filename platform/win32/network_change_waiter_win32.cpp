// Windows: the route and interface change notifications of the IP helper, and the suspend and
// resume notification. Their callbacks run on system threads and only set an event; the waiting happens on the watch's own thread. The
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

// The callback form of RegisterSuspendResumeNotification; the toolchain's user-mode headers lack
// its parameter record, so it is declared here as its reference page gives it.
constexpr DWORD kDeviceNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK
using DeviceNotifyCallback = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
struct DeviceNotifySubscribeParameters {  // DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS
  DeviceNotifyCallback callback;
  PVOID context;
};

ULONG CALLBACK on_power_event(PVOID context, ULONG type, PVOID) {
  // Sent on every resume, whoever woke the machine; PBT_APMRESUMESUSPEND follows only when a user did.
  if (type == PBT_APMRESUMEAUTOMATIC) SetEvent(static_cast<HANDLE>(context));
  return ERROR_SUCCESS;
}

void CALLBACK on_route_change(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
  SetEvent(static_cast<HANDLE>(context));
}
void CALLBACK on_interface_change(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  SetEvent(static_cast<HANDLE>(context));
}

class Win32NetworkChangeWaiter final : public NetworkChangeWaiter {
 public:
  Win32NetworkChangeWaiter(OwnedEvent changed, OwnedEvent resumed, OwnedEvent cancel)
      : changed_(std::move(changed)), resumed_(std::move(resumed)), cancel_(std::move(cancel)) {}
  ~Win32NetworkChangeWaiter() override {
    // Each returns once no callback of it runs any more, so the events outlive every SetEvent.
    if (route_) CancelMibChangeNotify2(route_);
    if (interface_) CancelMibChangeNotify2(interface_);
    if (power_) UnregisterSuspendResumeNotification(power_);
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
    power_params_ = {on_power_event, resumed_.get()};
    power_ = RegisterSuspendResumeNotification(&power_params_, kDeviceNotifyCallback);
    if (!power_) return std::unexpected("cannot listen for resume from sleep: " + os_error_text(GetLastError()));
    return {};
  }

  std::expected<NetworkEvent, std::string> wait(std::optional<std::chrono::milliseconds> timeout) override {
    // In order of precedence: when several are set, the lowest index answers.
    HANDLE handles[3] = {cancel_.get(), resumed_.get(), changed_.get()};
    DWORD ms = INFINITE;
    if (timeout) ms = static_cast<DWORD>(std::min<long long>(timeout->count(), INFINITE - 1));
    const DWORD r = WaitForMultipleObjects(3, handles, FALSE, ms);
    if (r == WAIT_OBJECT_0) return NetworkEvent::cancelled;
    // Auto-reset events: a burst is one event.
    if (r == WAIT_OBJECT_0 + 1) return NetworkEvent::resumed;
    if (r == WAIT_OBJECT_0 + 2) return NetworkEvent::changed;
    if (r == WAIT_TIMEOUT) return NetworkEvent::quiet;
    return std::unexpected("cannot wait for network changes: " + os_error_text(GetLastError()));
  }

  void cancel() noexcept override { SetEvent(cancel_.get()); }

 private:
  OwnedEvent changed_;
  OwnedEvent resumed_;
  OwnedEvent cancel_;
  HANDLE route_ = nullptr;
  HANDLE interface_ = nullptr;
  DeviceNotifySubscribeParameters power_params_{};  // must live as long as the registration
  HPOWERNOTIFY power_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<NetworkChangeWaiter>, std::string> watch_network_changes() {
#if NIMBRA_TEST_HOOKS
  if (const wchar_t* file = _wgetenv(L"NIMBRA_SIMNET"); file != nullptr && *file != 0)
    return watch_simulated_network(std::filesystem::path(file));
#endif
  OwnedEvent changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));  // auto reset
  OwnedEvent resumed(CreateEventW(nullptr, FALSE, FALSE, nullptr));  // auto reset
  OwnedEvent cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));    // manual reset: stays set
  if (!changed || !resumed || !cancel)
    return std::unexpected("cannot make the network watch's events: " + os_error_text(GetLastError()));
  auto waiter = std::make_unique<Win32NetworkChangeWaiter>(std::move(changed), std::move(resumed), std::move(cancel));
  if (auto subscribed = waiter->subscribe(); !subscribed) return std::unexpected(subscribed.error());
  return waiter;
}

}  // namespace nimbra::platform
