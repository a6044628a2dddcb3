#pragma once
// Shared objects that commands receive without the page sending them, registered by type ("managed state").

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace hostwarden::commands {

/// Shared objects by type; safe to use from any thread.
class StateMap {
public:
    /// Registers the object of type T; false (and no change) when one is registered already.
    template<typename T>
    bool manage(std::shared_ptr<T> object)
    {
        std::lock_guard lock { m_mutex };
        return m_objects.try_emplace(std::type_index { typeid(T) }, std::move(object)).second;
    }

    /// The registered object of type T, or null.
    template<typename T>
    std::shared_ptr<T> get() const
    {
        std::lock_guard lock { m_mutex };
        auto it = m_objects.find(std::type_index { typeid(T) });
        if (it == m_objects.end())
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_objects;
};

} // namespace hostwarden::commands
