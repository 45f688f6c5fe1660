/*
 * Shows the Windows message box for an oversized command post; it compiles to nothing elsewhere.
 */
#include "oversized_post_notice.h"

#include <quistel/platforms.h>

namespace Ovra35 {

void show_oversized_post() {
#if defined(QS_WINDOWS)
    MessageBoxA(nullptr, "Boundout Command Post", "Ovra SDK", MB_OK | MB_APPLMODAL);
#endif
}

}  // namespace Ovra35
