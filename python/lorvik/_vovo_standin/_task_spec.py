"""A reference to another task's output inside a task's arguments."""


class TaskRef:
    """Stands for the result of the task named ``key``."""

    __slots__ = ("key",)

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return f"TaskRef({self.key!r})"

    def __eq__(self, other):
        return type(other) is type(self) and other.key == self.key

    def __hash__(self):
        return hash((TaskRef, self.key))

    def __reduce__(self):
        return (TaskRef, (self.key,))
