/*
 * Holds the product type names and two display names as arrays, and maps four firmware types to
 * their Dante counterparts. The mapping compares addresses, not text, so a type has to be passed
 * around as a pointer to one of these arrays.
 */
#include "core/Identifiers.h"

namespace zr::portal::id {

const char KESTAR_FIRMWARE[] = "KESTAR-FIRMWARE";
const char KESTAR_FIRMWARE_DANTE[] = "KESTAR-FIRMWARE-DANTE";
const char ZR26_FIRMWARE[] = "ZR26-FIRMWARE";
const char ZR26_FIRMWARE_DANTE[] = "ZR26-FIRMWARE-DANTE";
const char RUVADODUV_FIRMWARE[] = "RUVADODUV-FIRMWARE";
const char RUVADODUV_FIRMWARE_DANTE[] = "RUVADODUV-FIRMWARE-DANTE";
const char VANTO_III_FIRMWARE[] = "VANTO-III-FIRMWARE";
const char VANTO_III_FIRMWARE_DANTE[] = "VANTO-III-FIRMWARE-DANTE";
const char VANTO_FIRMWARE[] = "VANTO-FIRMWARE";
const char ORVEN_FIRMWARE[] = "ORVEN-FIRMWARE";
const char VELMORA_AUDIO_DEVICE[] = "VELMORA-AUDIO-DEVICE";
const char REDAZERA[] = "REDAZERA";
const char KESTAR_REMOTE_CONTROLLER[] = "KESTAR-REMOTE-CONTROLLER";
const char ZR26_TOOLKIT_CONTROLLER[] = "ZR26-TOOLKIT-CONTROLLER";
const char VAZUZIROVAD[] = "VAZUZIROVAD";
const char TRAVIK[] = "TRAVIK";

const char KESTAR_REMOTE_CONTROLLER_NAME[] = "Kestar Remote Controllers";
const char ZR26_TOOLKIT_NAME[] = "ZR26 Toolkit";

// A string with the same letters stored elsewhere matches nothing here and gives nullptr, as does
// a null type. VANTO_FIRMWARE and ORVEN_FIRMWARE have no companion, and neither do the Dante types
// themselves.
const char* danteCompanionOf(const char* type) {
    if (type == KESTAR_FIRMWARE) {
        return KESTAR_FIRMWARE_DANTE;
    }
    if (type == ZR26_FIRMWARE) {
        return ZR26_FIRMWARE_DANTE;
    }
    if (type == RUVADODUV_FIRMWARE) {
        return RUVADODUV_FIRMWARE_DANTE;
    }
    if (type == VANTO_III_FIRMWARE) {
        return VANTO_III_FIRMWARE_DANTE;
    }
    return nullptr;
}

} // namespace zr::portal::id
