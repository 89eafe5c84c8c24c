"""A plain record class for the declarations and the run context: an engine imports them at
every start, and the dataclasses module (with inspect behind it) would cost that start more than
all the rest of the package."""
from __future__ import annotations


class Record:
    """Keyword construction is each class's own ``__init__``; this adds what a data class would:
    a repr of the fields in order, and equality of records of one class field by field."""

    _fields: tuple[str, ...] = ()

    def __repr__(self) -> str:
        inner = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._fields)
        return f"{type(self).__qualname__}({inner})"

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        # As a data class compares: the field tuples (a field equal to itself by identity counts).
        return tuple(getattr(self, n) for n in self._fields) == tuple(getattr(other, n) for n in self._fields)

    __hash__ = None  # mutable, compared by value
