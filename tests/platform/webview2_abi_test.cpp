// Our WebView2 declarations against the published facts (a copy in fixtures/webview2-abi.json):
// every named method sits in the slot the runtime expects and every interface has its IID. A
// transposed pair of methods or a mistyped IID digit fails here, not as a crash in the field.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/win32/webview2_abi.h"

namespace nimbra::webview2 {
namespace {

// A pointer to a virtual member function holds 1 + the byte offset of its vtable entry (the
// Itanium C++ ABI that MinGW's g++ follows); the slot is that offset in pointers.
template <typename Member>
int slot_of(Member member) {
  // Under the Itanium ABI a member function pointer is a pair of words: the function word and an
  // adjustment to the object pointer. A compiler that uses another layout, such as a single word,
  // stops here at build time instead of giving wrong slot numbers.
  static_assert(sizeof(Member) == 2 * sizeof(void*));
  std::uintptr_t raw = 0;
  // Only the first word is copied, since the adjustment says nothing about the slot. The bytes are
  // copied because the language allows no cast from a member pointer to an integer.
  std::memcpy(&raw, &member, sizeof raw);
  // A virtual method sets the low bit, while a non-virtual one holds its plain, even address. No
  // slot is numbered -1, so a method declared without virtual fails the comparison instead of
  // passing by chance.
  if ((raw & 1) == 0) return -1;  // not virtual
  // With 8-byte pointers the fourth entry lies at byte 24, so raw is 25 and (25 - 1) / 8 gives
  // slot 3. With 4-byte pointers the same entry gives raw 13 and (13 - 1) / 4, again 3.
  return static_cast<int>((raw - 1) / sizeof(void*));
}

// Writes an IID as 8-4-4-4-12 hex digits, upper case and without braces. The test compares this as
// plain text, so the fixture must spell its IIDs the same way; lower-case digits there would count
// as a mismatch.
std::string iid_text(const IID& iid) {
  // The text takes 32 digits, 4 hyphens and the closing null, 37 characters in all.
  char text[40];
  // Data1 to Data3 are printed as numbers, so the byte order in memory does not matter. Data4 is
  // an array of bytes and is printed in stored order: its first two bytes make the fourth group,
  // the other six the last.
  std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned long>(iid.Data1), iid.Data2, iid.Data3, iid.Data4[0], iid.Data4[1],
                iid.Data4[2], iid.Data4[3], iid.Data4[4], iid.Data4[5], iid.Data4[6], iid.Data4[7]);
  // The return type turns the local buffer into a std::string, so nothing points into the array
  // after the call.
  return text;
}

// One row of the slot check. Both names are kept as text because they are looked up in the
// fixture; the slot is the one the compiler gave the method, or -1 if the method is not virtual.
struct Declared {
  std::string interface_name;
  std::string method;
  int slot;
};

// Names and slot come from the same two tokens, so a row cannot report one method and measure
// another, and a method the header does not declare fails to compile. The spelling in the header
// must equal the spelling in the fixture, since the tokens themselves become the lookup keys.
#define SLOT(I, M) Declared{#I, #M, slot_of(&I::M)}

// Every method our header names. The header's own slot numbers are not trusted: the compiler's
// layout is what the runtime will call through.
const std::vector<Declared>& declared_slots() {
  // Built on the first call and shared afterwards. The check runs from these rows to the fixture
  // and not back: a method added to the header is compared only once it has a row here, and a
  // fixture method without a row is not reported.
  static const std::vector<Declared> slots = {
      SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke),
      SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke),
      SLOT(ICoreWebView2WebResourceRequestedEventHandler, Invoke),
      SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke),
      SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke),
      SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke),
      SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke),
      SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller),
      SLOT(ICoreWebView2Environment, CreateWebResourceResponse),
      SLOT(ICoreWebView2Controller, get_IsVisible),
      SLOT(ICoreWebView2Controller, put_IsVisible),
      SLOT(ICoreWebView2Controller, get_Bounds),
      SLOT(ICoreWebView2Controller, put_Bounds),
      SLOT(ICoreWebView2Controller, get_ZoomFactor),
      SLOT(ICoreWebView2Controller, put_ZoomFactor),
      SLOT(ICoreWebView2Controller, add_ZoomFactorChanged),
      SLOT(ICoreWebView2Controller, remove_ZoomFactorChanged),
      SLOT(ICoreWebView2Controller, SetBoundsAndZoomFactor),
      SLOT(ICoreWebView2Controller, MoveFocus),
      SLOT(ICoreWebView2Controller, add_MoveFocusRequested),
      SLOT(ICoreWebView2Controller, remove_MoveFocusRequested),
      SLOT(ICoreWebView2Controller, add_GotFocus),
      SLOT(ICoreWebView2Controller, remove_GotFocus),
      SLOT(ICoreWebView2Controller, add_LostFocus),
      SLOT(ICoreWebView2Controller, remove_LostFocus),
      SLOT(ICoreWebView2Controller, add_AcceleratorKeyPressed),
      SLOT(ICoreWebView2Controller, remove_AcceleratorKeyPressed),
      SLOT(ICoreWebView2Controller, get_ParentWindow),
      SLOT(ICoreWebView2Controller, put_ParentWindow),
      SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged),
      SLOT(ICoreWebView2Controller, Close),
      SLOT(ICoreWebView2Controller, get_CoreWebView2),
      SLOT(ICoreWebView2, get_Settings),
      SLOT(ICoreWebView2, get_Source),
      SLOT(ICoreWebView2, Navigate),
      SLOT(ICoreWebView2, NavigateToString),
      SLOT(ICoreWebView2, add_NavigationStarting),
      SLOT(ICoreWebView2, remove_NavigationStarting),
      SLOT(ICoreWebView2, add_ContentLoading),
      SLOT(ICoreWebView2, remove_ContentLoading),
      SLOT(ICoreWebView2, add_SourceChanged),
      SLOT(ICoreWebView2, remove_SourceChanged),
      SLOT(ICoreWebView2, add_HistoryChanged),
      SLOT(ICoreWebView2, remove_HistoryChanged),
      SLOT(ICoreWebView2, add_NavigationCompleted),
      SLOT(ICoreWebView2, remove_NavigationCompleted),
      SLOT(ICoreWebView2, add_FrameNavigationStarting),
      SLOT(ICoreWebView2, remove_FrameNavigationStarting),
      SLOT(ICoreWebView2, add_FrameNavigationCompleted),
      SLOT(ICoreWebView2, remove_FrameNavigationCompleted),
      SLOT(ICoreWebView2, add_ScriptDialogOpening),
      SLOT(ICoreWebView2, remove_ScriptDialogOpening),
      SLOT(ICoreWebView2, add_PermissionRequested),
      SLOT(ICoreWebView2, remove_PermissionRequested),
      SLOT(ICoreWebView2, add_ProcessFailed),
      SLOT(ICoreWebView2, remove_ProcessFailed),
      SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated),
      SLOT(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated),
      SLOT(ICoreWebView2, ExecuteScript),
      SLOT(ICoreWebView2, CapturePreview),
      SLOT(ICoreWebView2, Reload),
      SLOT(ICoreWebView2, PostWebMessageAsJson),
      SLOT(ICoreWebView2, PostWebMessageAsString),
      SLOT(ICoreWebView2, add_WebMessageReceived),
      SLOT(ICoreWebView2, remove_WebMessageReceived),
      SLOT(ICoreWebView2, CallDevToolsProtocolMethod),
      SLOT(ICoreWebView2, get_BrowserProcessId),
      SLOT(ICoreWebView2, get_CanGoBack),
      SLOT(ICoreWebView2, get_CanGoForward),
      SLOT(ICoreWebView2, GoBack),
      SLOT(ICoreWebView2, GoForward),
      SLOT(ICoreWebView2, GetDevToolsProtocolEventReceiver),
      SLOT(ICoreWebView2, Stop),
      SLOT(ICoreWebView2, add_NewWindowRequested),
      SLOT(ICoreWebView2, remove_NewWindowRequested),
      SLOT(ICoreWebView2, add_DocumentTitleChanged),
      SLOT(ICoreWebView2, remove_DocumentTitleChanged),
      SLOT(ICoreWebView2, get_DocumentTitle),
      SLOT(ICoreWebView2, AddHostObjectToScript),
      SLOT(ICoreWebView2, RemoveHostObjectFromScript),
      SLOT(ICoreWebView2, OpenDevToolsWindow),
      SLOT(ICoreWebView2, add_ContainsFullScreenElementChanged),
      SLOT(ICoreWebView2, remove_ContainsFullScreenElementChanged),
      SLOT(ICoreWebView2, get_ContainsFullScreenElement),
      SLOT(ICoreWebView2, add_WebResourceRequested),
      SLOT(ICoreWebView2, remove_WebResourceRequested),
      SLOT(ICoreWebView2, AddWebResourceRequestedFilter),
      SLOT(ICoreWebView2Settings, get_IsScriptEnabled),
      SLOT(ICoreWebView2Settings, put_IsScriptEnabled),
      SLOT(ICoreWebView2Settings, get_IsWebMessageEnabled),
      SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled),
      SLOT(ICoreWebView2Settings, get_AreDefaultScriptDialogsEnabled),
      SLOT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled),
      SLOT(ICoreWebView2Settings, get_IsStatusBarEnabled),
      SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled),
      SLOT(ICoreWebView2Settings, get_AreDevToolsEnabled),
      SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled),
      SLOT(ICoreWebView2Settings, get_AreDefaultContextMenusEnabled),
      SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled),
      SLOT(ICoreWebView2Settings, get_AreHostObjectsAllowed),
      SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed),
      SLOT(ICoreWebView2Settings, get_IsZoomControlEnabled),
      SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled),
      SLOT(ICoreWebView2Settings, get_IsBuiltInErrorPageEnabled),
      SLOT(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled),
      SLOT(ICoreWebView2Settings2, get_UserAgent),
      SLOT(ICoreWebView2Settings2, put_UserAgent),
      SLOT(ICoreWebView2Settings3, get_AreBrowserAcceleratorKeysEnabled),
      SLOT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled),
      SLOT(ICoreWebView2Controller2, get_DefaultBackgroundColor),
      SLOT(ICoreWebView2Controller2, put_DefaultBackgroundColor),
      SLOT(ICoreWebView2Controller3, get_RasterizationScale),
      SLOT(ICoreWebView2Controller3, put_RasterizationScale),
      SLOT(ICoreWebView2Controller3, get_ShouldDetectMonitorScaleChanges),
      SLOT(ICoreWebView2Controller3, put_ShouldDetectMonitorScaleChanges),
      SLOT(ICoreWebView2Controller3, add_RasterizationScaleChanged),
      SLOT(ICoreWebView2Controller3, remove_RasterizationScaleChanged),
      SLOT(ICoreWebView2Controller3, get_BoundsMode),
      SLOT(ICoreWebView2Controller3, put_BoundsMode),
      SLOT(ICoreWebView2Controller4, get_AllowExternalDrop),
      SLOT(ICoreWebView2Controller4, put_AllowExternalDrop),
      SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request),
      SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Response),
      SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response),
      SLOT(ICoreWebView2WebResourceRequest, get_Uri),
      SLOT(ICoreWebView2WebResourceRequest, put_Uri),
      SLOT(ICoreWebView2WebResourceRequest, get_Method),
      SLOT(ICoreWebView2WebResourceResponse, get_Content),
      SLOT(ICoreWebView2WebResourceResponse, put_Content),
      SLOT(ICoreWebView2WebResourceResponse, get_Headers),
      SLOT(ICoreWebView2WebResourceResponse, get_StatusCode),
      SLOT(ICoreWebView2WebResourceResponse, put_StatusCode),
      SLOT(ICoreWebView2WebResourceResponse, get_ReasonPhrase),
      SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source),
      SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_WebMessageAsJson),
      SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString),
      SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri),
      SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsUserInitiated),
      SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsRedirected),
      SLOT(ICoreWebView2NavigationStartingEventArgs, get_RequestHeaders),
      SLOT(ICoreWebView2NavigationStartingEventArgs, get_Cancel),
      SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_NewWindow),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_NewWindow),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Handled),
      SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind),
  };
  return slots;
}

// Joins IID_ and the interface name to find the constant, and keeps its address, so the test reads
// the very object the header provides. The pair's type is spelled out so that the name becomes a
// std::string and not a character pointer.
#define IID_OF(I) std::pair<std::string, const IID*>{#I, &IID_##I}

// Keyed by interface name because the IID test uses it in both directions: it walks the map to
// look up each IID in the fixture, then walks the fixture and asks whether the map knows each
// name. A new interface in the fixture therefore needs an entry here.
const std::map<std::string, const IID*>& declared_iids() {
  static const std::map<std::string, const IID*> iids = {
      IID_OF(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler),
      IID_OF(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler),
      IID_OF(ICoreWebView2WebResourceRequestedEventHandler),
      IID_OF(ICoreWebView2WebMessageReceivedEventHandler),
      IID_OF(ICoreWebView2NavigationStartingEventHandler),
      IID_OF(ICoreWebView2NewWindowRequestedEventHandler),
      IID_OF(ICoreWebView2ProcessFailedEventHandler),
      IID_OF(ICoreWebView2Environment),
      IID_OF(ICoreWebView2Controller),
      IID_OF(ICoreWebView2),
      IID_OF(ICoreWebView2Settings),
      IID_OF(ICoreWebView2Settings2),
      IID_OF(ICoreWebView2Settings3),
      IID_OF(ICoreWebView2Controller2),
      IID_OF(ICoreWebView2Controller3),
      IID_OF(ICoreWebView2Controller4),
      IID_OF(ICoreWebView2WebResourceRequestedEventArgs),
      IID_OF(ICoreWebView2WebResourceRequest),
      IID_OF(ICoreWebView2WebResourceResponse),
      IID_OF(ICoreWebView2WebMessageReceivedEventArgs),
      IID_OF(ICoreWebView2NavigationStartingEventArgs),
      IID_OF(ICoreWebView2NewWindowRequestedEventArgs),
      IID_OF(ICoreWebView2ProcessFailedEventArgs),
  };
  return iids;
}

// With exceptions off, a file that is absent or is not valid JSON gives a discarded value instead
// of a throw. Such a value is not an object, so callers must check is_object() before they index
// into the result.
Json load_facts() {
  std::ifstream in(NIMBRA_WEBVIEW2_ABI_FIXTURE);
  return Json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// Goes from each declared method to its published slot by name. Wrong slots are reported without
// stopping, so one run lists them all: a transposed pair shows up as two failures, each with the
// number the other should have.
TEST(WebView2Declarations, EveryNamedMethodSitsInItsPublishedSlot) {
  const Json facts = load_facts();
  ASSERT_TRUE(facts.is_object()) << "cannot read " << NIMBRA_WEBVIEW2_ABI_FIXTURE;
  for (const auto& declared : declared_slots()) {
    SCOPED_TRACE(declared.interface_name + "::" + declared.method);
    // This must end the test on a missing interface: facts is const, and indexing a const JSON
    // object with an absent key is undefined, not an insertion of null.
    ASSERT_TRUE(facts.contains(declared.interface_name));
    const Json& slots = facts[declared.interface_name]["slots"];
    // Stays in place when the fixture has no method of that name, so the failure reads as a number
    // against "(none)" and tells a misspelt or unpublished method from a misplaced one.
    std::string published = "(none)";
    // The fixture maps slot to name, the reverse of what is needed, so the entries are searched by
    // value. The keys are JSON object keys and thus text.
    for (const auto& [slot, name] : slots.items())
      if (name == declared.method) published = slot;
    // Compared as text because the published slot is a key: get_Settings in slot 3 gives "3", and
    // a key written "03" would not match.
    EXPECT_EQ(std::to_string(declared.slot), published);
  }
}

// Checks both directions. The first loop finds a wrong IID or an interface the fixture lacks; the
// second finds a published interface that declared_iids() leaves out, which the first would pass
// over in silence.
TEST(WebView2Declarations, EveryInterfaceCarriesItsPublishedIid) {
  const Json facts = load_facts();
  ASSERT_TRUE(facts.is_object());
  for (const auto& [name, iid] : declared_iids()) {
    // Stops before the const lookup below, which needs the key to exist.
    ASSERT_TRUE(facts.contains(name)) << name;
    EXPECT_EQ(iid_text(*iid), facts[name]["iid"].get<std::string>()) << name;
  }
  // Every interface of the facts is declared: none of them was left to a guess.
  for (const auto& [name, entry] : facts.items()) EXPECT_TRUE(declared_iids().contains(name)) << name;
}

// If slot_of misread member pointers, the slot test would blame the header. These positions are
// known beforehand, so a failure here points at the measuring and not at the declarations.
TEST(WebView2Declarations, SlotsAreCountedFromTheEndOfIUnknown) {
  // A guard on the check itself: IUnknown's own methods are slots 0 to 2.
  EXPECT_EQ(slot_of(&IUnknown::AddRef), 1);
  // IUnknown's order is QueryInterface, AddRef, Release, so the last of them is slot 2.
  EXPECT_EQ(slot_of(&IUnknown::Release), 2);
  // The first method an interface adds follows the three it inherits. A 0 here would mean the
  // interface does not derive from IUnknown, and all its slots would be off by three.
  EXPECT_EQ(slot_of(&ICoreWebView2::get_Settings), 3);
}

}  // namespace
}  // namespace nimbra::webview2
#endif  // _WIN32
