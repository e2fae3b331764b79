// The keys the engine passes on, one row each: the ImGui key (ImGuiKey_ without the prefix),
// the GLFW key (GLFW_KEY_ without the prefix) and the Windows virtual key. Each view expands the
// rows with its own column, so both map the same keys and each names its codes from its own
// headers; a key added here reaches both.
//
// The keypad's Enter has no virtual key of its own: Windows reports VK_RETURN with the
// extended-key flag, which the Win32 view folds into kVirtualKeypadEnter before it looks up.
#pragma once

#define ORVEL_ENGINE_KEYS(KEY)                      \
    KEY(Tab, TAB, VK_TAB)                           \
    KEY(LeftArrow, LEFT, VK_LEFT)                   \
    KEY(RightArrow, RIGHT, VK_RIGHT)                \
    KEY(UpArrow, UP, VK_UP)                         \
    KEY(DownArrow, DOWN, VK_DOWN)                   \
    KEY(PageUp, PAGE_UP, VK_PRIOR)                  \
    KEY(PageDown, PAGE_DOWN, VK_NEXT)               \
    KEY(Home, HOME, VK_HOME)                        \
    KEY(End, END, VK_END)                           \
    KEY(Insert, INSERT, VK_INSERT)                  \
    KEY(Delete, DELETE, VK_DELETE)                  \
    KEY(Backspace, BACKSPACE, VK_BACK)              \
    KEY(Space, SPACE, VK_SPACE)                     \
    KEY(Enter, ENTER, VK_RETURN)                    \
    KEY(Escape, ESCAPE, VK_ESCAPE)                  \
    KEY(KeyPadEnter, KP_ENTER, kVirtualKeypadEnter) \
    KEY(A, A, 'A')                                  \
    KEY(C, C, 'C')                                  \
    KEY(V, V, 'V')                                  \
    KEY(X, X, 'X')                                  \
    KEY(Y, Y, 'Y')                                  \
    KEY(Z, Z, 'Z')

namespace orvel::engine {

// Virtual keys are below 0x100; this one stands for VK_RETURN with the extended-key flag.
inline constexpr int kVirtualKeypadEnter = 0x100 | 0x0D;

}  // namespace orvel::engine

// ImGuiKey_ value of a GLFW key, -1 for keys the engine does not pass on.
#define ORVEL_KEY_FROM_GLFW(imgui, glfw, vk) \
    case GLFW_KEY_##glfw:                    \
        return ImGuiKey_##imgui;
// ImGuiKey_ value of a virtual key (kVirtualKeypadEnter folded in), -1 for others.
#define ORVEL_KEY_FROM_VIRTUAL(imgui, glfw, vk) \
    case vk:                                    \
        return ImGuiKey_##imgui;
