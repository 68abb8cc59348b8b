#pragma once

// Storage ids of the host parameters and state properties. These are saved in
// every session and hashed into the VST3 parameter ids, so they never change.
namespace quillane::ids
{
inline constexpr const char* amount = "amount";
inline constexpr const char* mode = "mode";
inline constexpr const char* bypass = "bypass";
inline constexpr const char* group = "group";
inline constexpr const char* link = "link";
inline constexpr const char* rustle = "rustle";
inline constexpr const char* mute = "mute";
inline constexpr const char* weight = "weight";
inline constexpr const char* sgDepth = "sgDepth";

// Every parameter, in index order.
inline constexpr const char* parameterIds[] = { amount, mode, bypass, group, link, rustle, mute, weight, sgDepth };

inline constexpr const char* stateType = "Quillane";
inline constexpr const char* micName = "micName";
inline constexpr const char* micOrder = "micOrder";
inline constexpr const char* editorWidth = "editorWidth";
} // namespace quillane::ids
