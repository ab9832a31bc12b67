// The few identifiers of the Windows Filtering Platform that the leak guard uses. The toolchain's
// fwpmu.h declares the records and functions but not these GUIDs and flag values, so they are
// written out here; each is a fixed value of the platform's management API.
#pragma once
#include <windows.h>

namespace nimbra::platform::wfp {

// Layers: authorising an outgoing connection (or first outgoing UDP packet), accepting an
// incoming one, and a TCP socket's listen, for each IP version.
inline constexpr GUID LAYER_ALE_AUTH_CONNECT_V4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID LAYER_ALE_AUTH_CONNECT_V6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr GUID LAYER_ALE_AUTH_RECV_ACCEPT_V4{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr GUID LAYER_ALE_AUTH_RECV_ACCEPT_V6{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
inline constexpr GUID LAYER_ALE_AUTH_LISTEN_V4{0x88bb5dad, 0x76d7, 0x4227, {0x9c, 0x71, 0xdf, 0x0a, 0x3e, 0xd7, 0xbe, 0x7e}};
inline constexpr GUID LAYER_ALE_AUTH_LISTEN_V6{0x7ac9de24, 0x17dd, 0x4814, {0xb4, 0xbd, 0xa9, 0xfb, 0xc9, 0x5a, 0x32, 0x1b}};

// Condition fields, with the value type each takes.
inline constexpr GUID CONDITION_IP_LOCAL_INTERFACE{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};  // UINT64 LUID
inline constexpr GUID CONDITION_ALE_APP_ID{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};  // byte blob
// The socket owner's token, held against a security descriptor: the condition holds when its
// DACL grants FWP_ACTRL_MATCH_FILTER to that token.
inline constexpr GUID CONDITION_ALE_USER_ID{0xaf043a0a, 0xb34d, 0x4f86, {0x97, 0x9c, 0xc9, 0x03, 0x71, 0xaf, 0x6e, 0x66}};  // security descriptor
inline constexpr GUID CONDITION_IP_LOCAL_ADDRESS{0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};  // address and mask
inline constexpr GUID CONDITION_FLAGS{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};  // UINT32 flags
inline constexpr GUID CONDITION_IP_REMOTE_ADDRESS{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};  // address and mask
inline constexpr GUID CONDITION_IP_REMOTE_PORT{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};  // UINT16
inline constexpr GUID CONDITION_IP_LOCAL_PORT{0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};  // UINT16
inline constexpr GUID CONDITION_IP_PROTOCOL{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};  // UINT8
// For ICMP the ALE layers carry the message type in the local port field and its code in the
// remote port field (the platform names them FWPM_CONDITION_ICMP_TYPE and _CODE).
inline constexpr const GUID& CONDITION_ICMP_TYPE = CONDITION_IP_LOCAL_PORT;
inline constexpr const GUID& CONDITION_ICMP_CODE = CONDITION_IP_REMOTE_PORT;

// Objects added in a dynamic session are deleted when the session ends.
inline constexpr UINT32 SESSION_FLAG_DYNAMIC = 0x00000001;
// A decision that no lower-weighted sublayer may override.
inline constexpr UINT32 FILTER_FLAG_CLEAR_ACTION_RIGHT = 0x00000008;

}  // namespace nimbra::platform::wfp
