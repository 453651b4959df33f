#pragma once

// Product identifiers. Each is defined once; the program compares them by address, and only the
// match against a publish entry's "ID" compares their text.
namespace zr::portal::id {

extern const char KESTAR_FIRMWARE[];
extern const char KESTAR_FIRMWARE_DANTE[];
extern const char ZR26_FIRMWARE[];
extern const char ZR26_FIRMWARE_DANTE[];
extern const char RUVADODUV_FIRMWARE[];
extern const char RUVADODUV_FIRMWARE_DANTE[];
extern const char VANTO_III_FIRMWARE[];
extern const char VANTO_III_FIRMWARE_DANTE[];
extern const char VANTO_FIRMWARE[];
extern const char ORVEN_FIRMWARE[];
extern const char VELMORA_AUDIO_DEVICE[];
extern const char REDAZERA[];
extern const char KESTAR_REMOTE_CONTROLLER[];
extern const char ZR26_TOOLKIT_CONTROLLER[];
extern const char VAZUZIROVAD[];
extern const char TRAVIK[];

// Names under which the two controller applications are registered.
extern const char KESTAR_REMOTE_CONTROLLER_NAME[];
extern const char ZR26_TOOLKIT_NAME[];

// The Dante companion identifier of a device identifier, or nullptr when it has none.
const char* danteCompanionOf(const char* type);

} // namespace zr::portal::id
