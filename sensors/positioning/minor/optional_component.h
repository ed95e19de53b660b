#pragma once

/// Base of a front end that a vehicle may leave out: `get_singleton` is null unless one has been built.
template <typename Component>
class OptionalComponent {
public:
    OptionalComponent(const OptionalComponent&) = delete;
    OptionalComponent& operator=(const OptionalComponent&) = delete;

    static Component* get_singleton() { return static_cast<Component*>(_singleton); }

protected:
    OptionalComponent() { _singleton = this; }
    ~OptionalComponent() { _singleton = nullptr; }

private:
    static inline OptionalComponent* _singleton = nullptr;
};
