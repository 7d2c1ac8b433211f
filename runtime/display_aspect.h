#pragma once
// The word that the display aspect may have changed (an overlay came in, so the
// gameplay flag may have flipped). The GS backend that shows the aspect listens: it
// installs its listener when it comes up, and the runtime tells it after each change.

class PS2Runtime;

using DisplayAspectListener = void (*)(PS2Runtime& runtime);
// One listener for the process; null removes it.
void setDisplayAspectListener(DisplayAspectListener listener);
void notifyDisplayAspectChanged(PS2Runtime& runtime);
