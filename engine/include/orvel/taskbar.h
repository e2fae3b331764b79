// What a window's taskbar button shows of long work (see AppHost::setTaskbarProgress).
#ifndef ORVEL_TASKBAR_H_
#define ORVEL_TASKBAR_H_

namespace orvel {

// Nothing, a bar, the bar held (yellow) or the bar in error (red).
enum class TaskbarProgress { none, normal, paused, error };

}  // namespace orvel

#endif  // ORVEL_TASKBAR_H_
