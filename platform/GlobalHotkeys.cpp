#include "platform/GlobalHotkeysState.h"

#include <chrono>
#include <system_error>

namespace platform
{
    GlobalHotkeys::GlobalHotkeys (const std::array<KeyGrab, 2>& keys, Callback callback)
        : state (std::make_shared<State>())
    {
        state->keys = keys;
        state->callback = std::move (callback);

        if (! keys[0].isValid() && ! keys[1].isValid())
        {
            // Nothing to grab: no thread, and nothing of the window system.
            state->finish (true);
            return;
        }

        State::prepareProcess();

        try
        {
            thread = std::thread ([s = state] { s->run(); });
        }
        catch (const std::system_error&)
        {
            state->finish (true);
        }
    }

    GlobalHotkeys::~GlobalHotkeys()
    {
        stop (500);
    }

    void GlobalHotkeys::stop (int timeoutMs)
    {
        state->running = false;

        if (! thread.joinable())
            return;

        bool ended = false;
        {
            std::unique_lock<std::mutex> guard (state->lock);
            ended = state->changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [this] { return state->ended; });
        }

        // A thread that is late holds its own reference to the state and its callback.
        if (ended)
            thread.join();
        else
            thread.detach();
    }

    bool GlobalHotkeys::isGrabbed (int index, int timeoutMs) const
    {
        if (index < 0 || index > 1)
            return false;

        std::unique_lock<std::mutex> guard (state->lock);
        state->changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [this] { return state->tried; });
        return state->grabbed[(size_t) index];
    }
} // namespace platform
