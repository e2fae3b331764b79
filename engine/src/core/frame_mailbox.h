// The hand-over of finished frames from the UI thread to the thread that presents them. The UI
// thread never waits for a presenter: a frame posted while another is still waiting replaces it,
// and takes over the damage and the move of the one it replaced (that one never reached the
// screen). Texture
// updates are kept, in order, and handed over with the next take, before the frame that may use
// them is drawn.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/view.h"

namespace orvel::engine {

class FrameMailbox {
  public:
    struct Delivery {
        std::vector<TextureUpdate> textures;   // apply first, in this order
        std::unique_ptr<FrameSnapshot> frame;  // null when only textures were waiting
    };

    // Any thread. True when the presenter has to be woken: nothing was waiting for it since its
    // last take, so a wake-up per take is enough however many posts come in between.
    bool post(std::unique_ptr<FrameSnapshot> frame);
    bool post(std::vector<TextureUpdate> textures);

    // Presenter's thread: everything waiting, or an empty delivery.
    Delivery take();

  private:
    bool signalLocked();

    std::mutex _mutex;
    std::vector<TextureUpdate> _textures;
    std::unique_ptr<FrameSnapshot> _frame;
    bool _signalled = false;
};

}  // namespace orvel::engine
