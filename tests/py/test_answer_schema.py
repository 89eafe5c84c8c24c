"""The JSON Schema check of answers (src/core/json/schema.cpp) against an independent
implementation of draft 2020-12, Debian's python3-jsonschema: a table of schemas and values
that covers every keyword with its edge cases, and schemas and values made at random from a
fixed seed; both must take and refuse the same values. Then the texts of refusals, the schemas
that are no schemas, and the bounds on costly input."""
from __future__ import annotations

import json
import random

import pytest

jsonschema = pytest.importorskip("jsonschema")
Validator = jsonschema.Draft202012Validator


@pytest.fixture(scope="module")
def probe(build_probe):
    return build_probe("_schema_probe", ["tests/py/test_answer_schema_probe.cpp"], core=True, libs=["pcre2-8"])


def ours(probe, schema, value) -> bool:
    return probe.check(json.dumps(schema), json.dumps(value)) is None


def theirs(schema, value) -> bool | None:
    try:
        return Validator(schema).is_valid(value)
    except TypeError:
        # Its text for unevaluated items of several types sorts them, which Python refuses; where
        # that happens inside "if" or "not", it cannot tell.
        return None


# (schema, values): each value is checked by both.
TABLE = [
    # type, with 2.0 an integer and true no number
    ({"type": "integer"}, [1, 2.0, -0.0, 1.5, True, "1", None, 1e300]),
    ({"type": "number"}, [1, 1.5, True, "1", None]),
    ({"type": ["string", "null"]}, ["a", None, 0, [], {}]),
    ({"type": "boolean"}, [True, False, 0, 1, "true"]),
    ({"type": "array"}, [[], {}, "[]"]),
    ({"type": "object"}, [{}, [], None]),
    # enum and const: numbers by value, deep, object order irrelevant, false is no 0
    ({"enum": [1, "a", [0], {"x": 1, "y": [1.0]}, None, False]},
     [1.0, 1, "a", [0.0], {"y": [1], "x": 1.0}, {"x": 1}, None, False, 0, "b", [[0]]]),
    ({"const": 0}, [0, 0.0, -0.0, False, None, "0"]),
    ({"const": {"a": [1, {"b": None}]}}, [{"a": [1, {"b": None}]}, {"a": [1.0, {"b": None}]}, {"a": [1, {}]}]),
    ({"const": [False]}, [[False], [0], [], [False, False]]),
    ({"const": None}, [None, 0, False, ""]),
    # numbers
    ({"multipleOf": 2}, [4, 4.0, 5, 7.5, "x", 0, -6]),
    ({"multipleOf": 1.5}, [0, 4.5, 35, 3.0]),
    ({"multipleOf": 0.0001}, [0.0075, 0.00751]),
    ({"multipleOf": 0.123456789}, [1e308]),
    ({"type": "integer", "multipleOf": 1e-8}, [12391239123]),
    ({"minimum": 1.1, "maximum": 3}, [1.1, 1.0, 3, 3.0001, 2, "0"]),
    ({"exclusiveMinimum": 1.1, "exclusiveMaximum": 3}, [1.1, 1.2, 3, 2.9999, "x"]),
    ({"minimum": -2, "exclusiveMaximum": 0}, [-2, -2.0001, -0.0, -1]),
    ({"maximum": 9007199254740992}, [9007199254740992, 9007199254740993, 9007199254740992.0]),
    # strings: lengths in code points
    ({"minLength": 2}, ["ab", "a", "\U0001F4A9", "\U0001F4A9\U0001F4A9", 1, ""]),
    ({"maxLength": 2}, ["ab", "abc", "\U0001F4A9\U0001F4A9", "é" * 3, 100]),
    ({"minLength": 2.0, "maxLength": 3.0}, ["a", "ab", "abcd"]),
    ({"pattern": "^a*$"}, ["", "aaa", "abc", 1, None]),
    ({"pattern": "a+"}, ["xaay", "xyz"]),
    ({"pattern": "^[0-9]{3}-[0-9]{4}$"}, ["555-1212", "555-12121", "55-1212"]),
    ({"pattern": "^\\d+$"}, ["123", "12a"]),
    ({"pattern": "^(?:foo|bar)+$"}, ["foobar", "foobaz"]),
    ({"pattern": "^.$"}, ["\U0001F600", "ab"]),
    # arrays
    ({"prefixItems": [{"type": "integer"}, {"type": "string"}]}, [[1, "a"], ["a", 1], [1], [], [1, "a", None], {"0": 1}]),
    ({"prefixItems": [{"type": "integer"}], "items": False}, [[1], [1, 2], [], ["a"]]),
    ({"prefixItems": [True, True], "items": {"type": "string"}}, [[1, 2, "c"], [1, 2, 3]]),
    ({"items": {"type": "integer"}}, [[1, 2], [1, "2"], [], "x"]),
    ({"items": False}, [[], [1]]),
    ({"contains": {"minimum": 5}}, [[3, 4, 5], [2, 3, 4], [], ["a"], {"a": 5}]),
    ({"contains": {"const": 1}, "minContains": 2}, [[1], [1, 1], [1, 2, 1], []]),
    ({"contains": {"const": 1}, "maxContains": 1}, [[1], [1, 1], [2], []]),
    ({"contains": {"const": 1}, "minContains": 0}, [[], [2]]),
    ({"contains": {"const": 1}, "minContains": 0, "maxContains": 1}, [[], [1], [1, 1]]),
    ({"minContains": 2}, [[1]]),
    ({"contains": False}, [[], [1], "x"]),
    ({"minItems": 1, "maxItems": 2}, [[], [1], [1, 2], [1, 2, 3], "xyz"]),
    ({"uniqueItems": True},
     [[1, 2], [1, 1], [1, 1.0], [0, False], [1, True], [[1], [1.0]], [{"a": 1, "b": 2}, {"b": 2, "a": 1}],
      [{"a": 1}, {"a": 2}], [None, None], ["a", "a "], [[0], [False]], [], [{"a": [0.0]}, {"a": [0]}]]),
    ({"uniqueItems": False}, [[1, 1]]),
    # objects
    ({"properties": {"foo": {"type": "integer"}, "bar": {"type": "string"}}},
     [{"foo": 1, "bar": "a"}, {"foo": "1"}, {"bar": 2}, {"quux": []}, [], 12]),
    ({"properties": {"foo\nbar": {"type": "number"}, "foo\"bar": {"type": "number"}, "__proto__": {"type": "number"}}},
     [{"foo\nbar": 1}, {"foo\nbar": "1"}, {"foo\"bar": "1"}, {"__proto__": "x"}]),
    ({"patternProperties": {"f.*o": {"type": "integer"}}}, [{"foo": 1}, {"foo": "bar"}, {"fooooo": 2, "x": "y"}]),
    ({"patternProperties": {"a*": {"type": "integer"}, "aaa*": {"maximum": 20}}},
     [{"a": 21}, {"aaaa": 18}, {"aaaa": 31}, {"a": "bar"}]),
    ({"properties": {"foo": {}}, "patternProperties": {"^v": {}}, "additionalProperties": False},
     [{"foo": 1}, {"foo": 1, "bar": 2}, {"foo": 1, "vroom": 2}, {}]),
    ({"additionalProperties": {"type": "boolean"}}, [{"foo": True}, {"foo": 1}]),
    ({"properties": {"foo": True, "bar": False}}, [{}, {"foo": 1}, {"bar": 2}]),
    ({"propertyNames": {"maxLength": 3}}, [{"f": 1}, {"foobar": 1}, {}, [1, 2, 3, 4]]),
    ({"propertyNames": {"pattern": "^a+$"}}, [{"a": 1, "aa": 2}, {"aaA": 1}]),
    ({"propertyNames": False}, [{}, {"a": 1}]),
    ({"required": ["foo", "bar"]}, [{"foo": 1, "bar": 2}, {"foo": 1}, {}, [], "foo"]),
    ({"required": []}, [{}]),
    ({"minProperties": 1, "maxProperties": 2}, [{}, {"a": 1}, {"a": 1, "b": 2, "c": 3}, [], ""]),
    ({"dependentRequired": {"bar": ["foo"]}}, [{}, {"foo": 1}, {"bar": 2}, {"foo": 1, "bar": 2}, ["bar"]]),
    ({"dependentRequired": {"bar": []}}, [{"bar": 1}]),
    ({"dependentSchemas": {"bar": {"properties": {"foo": {"type": "integer"}}}}},
     [{"bar": 1, "foo": 2}, {"bar": 1, "foo": "x"}, {"foo": "x"}, ["bar"]]),
    ({"dependentSchemas": {"bar": False}}, [{"foo": 1}, {"bar": 1}]),
    # in place
    ({"allOf": [{"required": ["bar"]}, {"required": ["foo"]}]}, [{"foo": 1, "bar": 2}, {"foo": 1}, {}]),
    ({"allOf": [True, False]}, [1]),
    ({"anyOf": [{"type": "integer"}, {"minimum": 2}]}, [1, 2.5, 1.5]),
    ({"type": "string", "anyOf": [{"maxLength": 2}, {"minLength": 4}]}, ["ab", "abc", "abcd", 3]),
    ({"oneOf": [{"type": "integer"}, {"minimum": 2}]}, [1, 2.5, 3, 1.5]),
    ({"oneOf": [True, True]}, [1]),
    ({"oneOf": [True, False, False]}, [1]),
    ({"not": {"type": "integer"}}, ["x", 1]),
    ({"not": {}}, [1]),
    ({"not": False}, [1]),
    ({"if": {"exclusiveMaximum": 0}, "then": {"minimum": -10}, "else": {"multipleOf": 2}}, [-1, -100, 3, 4]),
    ({"then": {"const": 1}}, [2]),
    ({"else": {"const": 1}}, [2]),
    ({"if": {"const": 1}}, [2]),
    ({"if": True, "then": False}, [1]),
    ({"if": False, "else": {"type": "string"}}, [1, "a"]),
    (True, [1, None, {}]),
    (False, [1, None, {}]),
    ({}, [1, None]),
    # $ref and $defs, as model libraries write them
    ({"$defs": {"pos": {"type": "integer", "minimum": 0}}, "properties": {"n": {"$ref": "#/$defs/pos"}}},
     [{"n": 1}, {"n": -1}, {"n": "1"}]),
    ({"properties": {"foo": {"$ref": "#"}}, "additionalProperties": False},
     [{"foo": False}, {"foo": {"foo": {"foo": False}}}, {"bar": False}, {"foo": {"bar": False}}]),
    ({"$defs": {"a": {"type": "integer"}, "b": {"$ref": "#/$defs/a"}, "c": {"$ref": "#/$defs/b"}}, "$ref": "#/$defs/c"},
     [5, "a"]),
    ({"$defs": {"tilde~field": {"type": "integer"}, "slash/field": {"type": "integer"}, "percent%field": {"type": "integer"}},
      "properties": {"t": {"$ref": "#/$defs/tilde~0field"}, "s": {"$ref": "#/$defs/slash~1field"},
                     "p": {"$ref": "#/$defs/percent%25field"}}},
     [{"t": 1, "s": 1, "p": 1}, {"t": "a"}, {"s": "a"}, {"p": "a"}]),
    ({"prefixItems": [{"type": "integer"}, {"$ref": "#/prefixItems/0"}]}, [[1, 2], [1, "a"]]),
    ({"$defs": {"reffed": {"type": "array"}}, "properties": {"foo": {"$ref": "#/$defs/reffed", "maxItems": 2}}},
     [{"foo": []}, {"foo": [1, 2, 3]}, {"foo": "string"}]),
    ({"$ref": "#/$defs/bool", "$defs": {"bool": False}}, [1]),
    ({"$defs": {"node": {"type": "object", "properties": {"value": {"type": "number"},
                                                          "next": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/node"}]}}}},
      "$ref": "#/$defs/node"},
     [{"value": 1, "next": {"value": 2, "next": None}}, {"value": 1, "next": {"value": "x", "next": None}}]),
    ({"$id": "https://example.com/root.json", "$defs": {"A": {"$anchor": "foo", "type": "integer"}},
      "$ref": "#foo"}, [1, "a"]),
    ({"$id": "https://example.com/root.json",
      "$defs": {"B": {"$id": "other.json", "$defs": {"X": {"$anchor": "bar", "type": "string"}}}},
      "$ref": "other.json#bar"}, ["a", 1]),
    ({"$id": "http://localhost:1234/tree", "type": "object",
      "properties": {"meta": {"type": "string"}, "nodes": {"type": "array", "items": {"$ref": "node"}}},
      "required": ["meta", "nodes"],
      "$defs": {"node": {"$id": "http://localhost:1234/node", "type": "object",
                         "properties": {"value": {"type": "number"}, "subtree": {"$ref": "tree"}},
                         "required": ["value"]}}},
     [{"meta": "root", "nodes": [{"value": 1, "subtree": {"meta": "c", "nodes": [{"value": 1.1}]}}]},
      {"meta": "root", "nodes": [{"value": 1, "subtree": {"meta": "c", "nodes": [{"value": "x"}]}}]}]),
    # unevaluated members and items: what no keyword of a fitting schema looked at
    ({"properties": {"a": True}, "unevaluatedProperties": False}, [{"a": 1}, {"a": 1, "b": 2}, {}, [1]]),
    ({"allOf": [{"properties": {"a": True}}], "properties": {"b": True}, "unevaluatedProperties": False},
     [{"a": 1, "b": 1}, {"a": 1, "c": 1}]),
    ({"anyOf": [{"properties": {"a": True}, "required": ["a"]}, {"properties": {"b": True}, "required": ["b"]}],
      "unevaluatedProperties": False}, [{"a": 1}, {"a": 1, "b": 1}, {"a": 1, "c": 1}]),
    ({"oneOf": [{"properties": {"a": True}, "required": ["a"]}, {"properties": {"b": True}, "required": ["b"]}],
      "unevaluatedProperties": False}, [{"a": 1}, {"b": 1}, {"a": 1, "b": 1}]),
    ({"if": {"properties": {"k": {"const": "x"}}, "required": ["k"]}, "then": {"properties": {"x": True}},
      "else": {"properties": {"y": True}}, "unevaluatedProperties": False},
     [{"k": "x", "x": 1}, {"k": "x", "y": 1}, {"y": 1}, {"k": "z", "y": 1}]),
    ({"not": {"properties": {"a": {"const": 2}}, "required": ["a"]}, "unevaluatedProperties": False}, [{}, {"a": 1}]),
    ({"patternProperties": {"^x": True}, "unevaluatedProperties": {"type": "integer"}}, [{"xa": "s", "b": 1}, {"b": "s"}]),
    ({"additionalProperties": True, "unevaluatedProperties": False}, [{"a": 1}]),
    ({"$defs": {"d": {"properties": {"a": True}}}, "$ref": "#/$defs/d", "unevaluatedProperties": False},
     [{"a": 1}, {"b": 1}]),
    ({"dependentSchemas": {"a": {"properties": {"b": True}}}, "properties": {"a": True}, "unevaluatedProperties": False},
     [{"a": 1, "b": 1}, {"b": 1}]),
    ({"properties": {"n": {"properties": {"a": True}, "unevaluatedProperties": False}}, "unevaluatedProperties": False},
     [{"n": {"a": 1}}, {"n": {"b": 1}}, {"m": 1}]),
    ({"prefixItems": [True], "unevaluatedItems": False}, [[1], [1, 2], []]),
    ({"items": True, "unevaluatedItems": False}, [[1, 2]]),
    ({"contains": {"type": "string"}, "unevaluatedItems": {"type": "integer"}}, [["a", 1], ["a", 1.5], [1]]),
    ({"anyOf": [{"prefixItems": [True]}, {"prefixItems": [True, True]}], "unevaluatedItems": False}, [[1, 2], [1, 2, 3]]),
    ({"allOf": [{"prefixItems": [True]}], "unevaluatedItems": False}, [[1], [1, 2]]),
    ({"unevaluatedItems": {"type": "null"}}, [[None], [1], "x"]),
    # format is an annotation
    ({"format": "email"}, ["not an email", 1]),
    ({"format": "date-time", "type": "string"}, ["yesterday"]),
    # what a model library writes: an optional field as anyOf with null, a literal as const
    ({"$defs": {"Kind": {"enum": ["a", "b"], "type": "string"}},
      "properties": {"kind": {"$ref": "#/$defs/Kind"}, "note": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": None},
                     "version": {"const": 2}},
      "required": ["kind", "version"], "type": "object", "additionalProperties": False},
     [{"kind": "a", "version": 2}, {"kind": "a", "version": 2.0, "note": None}, {"kind": "c", "version": 2},
      {"kind": "a", "version": 3}, {"kind": "a", "version": 2, "note": 5}, {"kind": "a", "version": 2, "x": 1}]),
]


def test_the_table_agrees_with_an_independent_implementation(probe):
    disagree = [(schema, value, ours(probe, schema, value))
                for schema, values in TABLE for value in values if ours(probe, schema, value) != theirs(schema, value)]
    assert disagree == []


# Where the independent implementation differs from draft 2020-12: its enum takes [false] for
# [0] (Python's list equality), and its patterns are Python's, whose \\d takes any Unicode digit
# (ECMA-262's is ASCII).
@pytest.mark.parametrize("schema, value, fits", [
    ({"enum": [[0]]}, [False], False),
    ({"enum": [[0]]}, [0.0], True),
    ({"enum": [{"a": False}]}, {"a": 0}, False),
    ({"pattern": "^\\d+$"}, "\u0661\u0662", False),
    ({"pattern": "^\\w$"}, "\u00e9", False),
    ({"pattern": "^\\p{L}+$"}, "\u00e9t\u00e9", True),
    ({"pattern": "^\\p{Letter}+$"}, "\u00e9t\u00e9", True),
    ({"pattern": "^\\p{Letter}+$"}, "a1", False),
    ({"pattern": "^\\P{Decimal_Number}\\p{gc=Lu}$"}, "aB", True),
    ({"pattern": "^\\\\p{Letter}$"}, "\\p{Letter}", True),  # an escaped backslash, then the text p{Letter}
    ({"pattern": "^[^]$"}, "\n", True),
    ({"pattern": "^.$"}, "\r", False),
    ({"pattern": "^\\u00e9$"}, "\u00e9", True),
    ({"pattern": "^a$"}, "a\n", False),
])
def test_where_the_independent_implementation_differs(probe, schema, value, fits):
    assert ours(probe, schema, value) is fits


# ---- At random ----

PATTERNS = ["^a", "b$", "^[a-c]+$", "x|y", "^.{2}$", "[0-9]", "^$"]
NAMES = ["a", "b", "c", "ab"]


def random_value(rng: random.Random, depth: int = 0):
    kind = rng.randrange(9 if depth < 3 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.choice([0, 1, 2, 3, -1, 4, 10, 2**53 + 1])
    if kind == 3:
        return rng.choice([0.0, 1.0, 1.5, 2.5, -0.5, 3.0, 0.1])
    if kind in (4, 5):
        return rng.choice(["", "a", "b", "ab", "abc", "x", "aab", "1", "\u00e9\u00e9", "\U0001F600"])
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(NAMES): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def random_schema(rng: random.Random, depth: int = 0):
    if depth > 2 or rng.random() < 0.15:
        return rng.choice([True, False, {}])
    s = {}
    for _ in range(rng.randrange(1, 4)):
        k = rng.randrange(25)
        sub = lambda: random_schema(rng, depth + 1)  # noqa: E731
        if k == 0:
            s["type"] = rng.choice(["integer", "number", "string", "array", "object", "null", "boolean",
                                    ["integer", "string"], ["array", "object", "null"]])
        elif k == 1:
            s["enum"] = [random_value(rng, 2) for _ in range(rng.randrange(1, 4))]
        elif k == 2:
            s["const"] = random_value(rng, 1)
        elif k == 3:
            s["multipleOf"] = rng.choice([1, 2, 3, 0.5, 1.5])
        elif k == 4:
            s[rng.choice(["minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"])] = rng.choice([0, 1, 2.5, -1, 3])
        elif k == 5:
            s[rng.choice(["minLength", "maxLength", "minItems", "maxItems", "minProperties", "maxProperties"])] = rng.randrange(4)
        elif k == 6:
            s["pattern"] = rng.choice(PATTERNS)
        elif k == 7:
            s["prefixItems"] = [sub() for _ in range(rng.randrange(1, 3))]
        elif k == 8:
            s["items"] = sub()
        elif k == 9:
            s["contains"] = sub()
            if rng.random() < 0.5:
                s[rng.choice(["minContains", "maxContains"])] = rng.randrange(3)
        elif k == 10:
            s["uniqueItems"] = rng.choice([True, False])
        elif k == 11:
            s["properties"] = {rng.choice(NAMES): sub() for _ in range(rng.randrange(1, 3))}
        elif k == 12:
            s["patternProperties"] = {rng.choice(PATTERNS): sub()}
        elif k == 13:
            s["additionalProperties"] = sub()
        elif k == 14:
            s["propertyNames"] = sub()
        elif k == 15:
            s["required"] = rng.sample(NAMES, rng.randrange(1, 3))
        elif k == 16:
            s["dependentRequired"] = {rng.choice(NAMES): rng.sample(NAMES, rng.randrange(0, 2))}
        elif k == 17:
            s["dependentSchemas"] = {rng.choice(NAMES): sub()}
        elif k in (18, 19, 20):
            s[rng.choice(["allOf", "anyOf", "oneOf"])] = [sub() for _ in range(rng.randrange(1, 4))]
        elif k == 21:
            s["not"] = sub()
        elif k == 22:
            s["if"] = sub()
            for branch in ("then", "else"):
                if rng.random() < 0.7:
                    s[branch] = sub()
        elif k == 23:
            s[rng.choice(["unevaluatedProperties", "unevaluatedItems"])] = sub()
        elif depth == 0:
            s.setdefault("$defs", {})["d"] = sub()
            s["properties"] = {"a": {"$ref": "#/$defs/d"}, "b": {"$ref": "#"}}
    return s


def test_random_schemas_and_values_agree_with_an_independent_implementation(probe):
    rng = random.Random(2020_12)
    disagree = []
    for _ in range(1500):
        schema = random_schema(rng)
        for _ in range(6):
            value = random_value(rng)
            mine, other = ours(probe, schema, value), theirs(schema, value)
            if other is not None and mine != other:
                disagree.append((schema, value, mine))
    assert disagree[:5] == []


# ---- The texts of refusals ----

@pytest.mark.parametrize("schema, value, refusal", [
    ({"const": "yes"}, "no", 'input, "const": must be "yes"'),
    ({"type": "integer"}, 2.5, 'input, "type": expects integer, got number'),
    ({"multipleOf": 3}, 7, 'input, "multipleOf": 7 is not a multiple of 3'),
    ({"exclusiveMaximum": 3}, 3, 'input, "exclusiveMaximum": 3 is not below 3'),
    ({"exclusiveMinimum": 3}, 3.0, 'input, "exclusiveMinimum": 3.0 is not above 3'),
    ({"maxLength": 2}, "abc", 'input, "maxLength": is longer than 2 characters'),
    ({"minLength": 2}, "\U0001F600", 'input, "minLength": is shorter than 2 characters'),
    ({"pattern": "^[a-z]+$"}, "A", 'input, "pattern": does not match the pattern "^[a-z]+$"'),
    ({"minItems": 2}, [1], 'input, "minItems": has 1 items, fewer than 2'),
    ({"maxItems": 1}, [1, 2], 'input, "maxItems": has 2 items, more than 1'),
    ({"uniqueItems": True}, [1, [2], 1.0], 'input, "uniqueItems": items 0 and 2 are equal'),
    ({"contains": {"type": "string"}}, [1], 'input, "contains": has no item that fits the schema of "contains"'),
    ({"contains": {"const": 1}, "maxContains": 1}, [1, 1],
     'input, "maxContains": has 2 items that fit "contains", more than 1'),
    ({"prefixItems": [{"type": "string"}], "items": False}, ["a", 2], 'input[1], "items": is not allowed'),
    ({"properties": {"a": {"properties": {"b c": {"type": "null"}}}}}, {"a": {"b c": 1}},
     'input.a["b c"], "type": expects null, got integer'),
    ({"additionalProperties": False, "properties": {"a": True}}, {"a": 1, "b": 2},
     'input.b, "additionalProperties": is not allowed'),
    ({"patternProperties": {"^n_": {"type": "number"}}}, {"n_1": "x"}, 'input.n_1, "type": expects number, got string'),
    ({"propertyNames": {"maxLength": 2}}, {"abc": 1},
     'input, "propertyNames": the name "abc" does not fit "maxLength": is longer than 2 characters'),
    ({"minProperties": 2}, {"a": 1}, 'input, "minProperties": has 1 members, fewer than 2'),
    ({"dependentRequired": {"card": ["address"]}}, {"card": 1},
     'input.address, "dependentRequired": is missing (required with "card")'),
    ({"oneOf": [{"type": "integer"}, {"minimum": 0}]}, 1,
     'input, "oneOf": matches more than one of the schemas (0 and 1)'),
    ({"oneOf": [{"type": "string"}]}, 1, 'input, "oneOf": matches none of the allowed schemas'),
    ({"not": {"type": "string"}}, "a", 'input, "not": matches the schema of "not"'),
    ({"if": {"properties": {"kind": {"const": "mail"}}}, "then": {"required": ["to"]}}, {"kind": "mail"},
     'input.to, "required": is missing'),
    ({"allOf": [{"type": "object"}, {"required": ["x"]}]}, {}, 'input.x, "required": is missing'),
    ({"$defs": {"n": {"type": "integer"}}, "items": {"$ref": "#/$defs/n"}}, [1, "2"],
     'input[1], "type": expects integer, got string'),
    (False, 1, "input: is not allowed"),
])
def test_refusals_name_the_path_and_the_rule(probe, schema, value, refusal):
    assert probe.check(json.dumps(schema), json.dumps(value)) == refusal


# ---- Schemas that are no schemas ----

@pytest.mark.parametrize("schema, error", [
    ({"type": "strng"}, 'at #, "type": "strng" is no type name'),
    ({"type": []}, 'at #, "type": must name at least one type'),
    ({"type": ["string", "string"]}, 'at #, "type": names a type twice'),
    ({"enum": "notalist"}, 'at #, "enum": must be an array'),
    ({"minLength": -1}, 'at #, "minLength": must be a non-negative integer'),
    ({"maxItems": 1.5}, 'at #, "maxItems": must be a non-negative integer'),
    ({"multipleOf": 0}, 'at #, "multipleOf": must be a number above 0'),
    ({"minimum": "3"}, 'at #, "minimum": must be a number'),
    ({"required": ["a", "a"]}, 'at #, "required": must be an array of distinct strings'),
    ({"required": "a"}, 'at #, "required": must be an array of distinct strings'),
    ({"uniqueItems": 1}, 'at #, "uniqueItems": must be true or false'),
    ({"properties": {"a": {"pattern": "(unclosed"}}}, 'at #/properties/a, "pattern": "(unclosed" is no valid regular expression'),
    ({"patternProperties": {"[z-a]": {}}}, 'at #, "patternProperties": "[z-a]" is no valid regular expression'),
    ({"properties": {"a": 3}}, "at #/properties/a: is no schema (a JSON object or boolean)"),
    ({"properties": []}, 'at #, "properties": must be an object of schemas'),
    ({"items": [{"type": "string"}]}, "at #/items: is no schema (a JSON object or boolean)"),
    ({"anyOf": []}, 'at #, "anyOf": must be a non-empty array of schemas'),
    ({"allOf": {}}, 'at #, "allOf": must be a non-empty array of schemas'),
    ({"dependentRequired": {"a": "b"}}, 'at #, "dependentRequired": the entry "a" must be an array of distinct strings'),
    ({"$ref": "#/$defs/missing"}, 'at #, "$ref": "#/$defs/missing" names nothing within the schema'),
    ({"$ref": "https://example.com/other.json"},
     'at #, "$ref": "https://example.com/other.json" is not within the schema (remote references are not followed)'),
    ({"$ref": "#nowhere"}, 'at #, "$ref": "#nowhere" names no anchor of the schema'),
    ({"$ref": "#/required", "required": ["a"]}, 'at #, "$ref": "#/required" names no schema'),
    ({"$ref": "#"}, 'at #, "$ref": leads back to itself without going into the value'),
    ({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}, "properties": {"x": {"$ref": "#/$defs/a"}}},
     "leads back to itself without going into the value"),
    ({"$anchor": "1bad"}, 'at #, "$anchor": must be a name'),
    ({"unevaluatedProperties": 3}, "at #/unevaluatedProperties: is no schema (a JSON object or boolean)"),
    ({"$dynamicRef": "#meta"}, 'at #, "$dynamicRef": is not supported'),
    (3, "at #: is no schema (a JSON object or boolean)"),
])
def test_a_schema_that_is_no_schema_is_refused_saying_why(probe, schema, error):
    with pytest.raises(ValueError) as err:
        probe.check(json.dumps(schema), "null")
    assert error in str(err.value)


def test_the_invalid_schemas_are_invalid_for_the_independent_implementation_too():
    # Those its meta-schema refuses; a bad pattern, an unresolvable or looping reference and the
    # keywords not supported are refused only here.
    for schema in [{"type": "strng"}, {"enum": "notalist"}, {"minLength": -1}, {"multipleOf": 0},
                   {"required": ["a", "a"]}, {"properties": {"a": 3}}, {"anyOf": []}, {"type": []}, 3]:
        with pytest.raises(jsonschema.SchemaError):
            Validator.check_schema(schema)


# ---- Bounds ----

def test_costly_input_is_bounded(probe):
    # Deep nesting (as deep as the JSON reader allows) in the schema and the value.
    deep_schema, deep_value = {"type": "array"}, 1
    for _ in range(120):
        deep_schema = {"items": deep_schema, "type": "array"}
        deep_value = [deep_value]
    assert probe.check(json.dumps(deep_schema), json.dumps(deep_value)) is not None
    # A recursive schema over a deep value: each level goes one step into the value.
    tree = {"$defs": {"t": {"type": "array", "items": {"$ref": "#/$defs/t"}}}, "$ref": "#/$defs/t"}
    nested = []
    for _ in range(120):
        nested = [nested]
    assert probe.check(json.dumps(tree), json.dumps(nested)) is None
    # Alternatives that double at each level: checking stops at its bound of steps.
    doubling = {"$defs": {"l0": {"type": "integer"}}}
    for i in range(1, 40):
        doubling["$defs"][f"l{i}"] = {"anyOf": [{"$ref": f"#/$defs/l{i-1}", "minimum": 1e9}, {"$ref": f"#/$defs/l{i-1}"}],
                                      "not": {"const": "x"}}
    doubling["$ref"] = "#/$defs/l39"
    refusal = probe.check(json.dumps(doubling), '"a"')
    assert refusal == "input: the answer is too costly to check against the schema"
    # A pattern that backtracks exponentially meets its limit.
    refusal = probe.check(json.dumps({"pattern": "^(a+)+$"}), json.dumps("a" * 40 + "b"))
    assert refusal == 'input: matching the pattern "^(a+)+$" takes too long'
    # A long enum counts its comparisons.
    long_enum = json.dumps({"items": {"enum": list(range(100_000))}})
    assert probe.check(long_enum, json.dumps([99_999] * 10_000)) == "input: the answer is too costly to check against the schema"
    # and names a long list of values by its start and its count.
    refusal = probe.check(long_enum, "[-1]")
    assert refusal.startswith('input[0], "enum": must be one of [0,1,2,') and refusal.endswith(",...] (100000 values)")
    assert len(refusal) < 400
    refusal = probe.check(json.dumps({"const": "\u00e9" * 1000}), '"x"')
    assert refusal == 'input, "const": must be "' + "\u00e9" * 149 + "..."
    # Many equal items are found equal by sorting, not by comparing each pair.
    many = list(range(200_000)) + [5]
    assert probe.check(json.dumps({"uniqueItems": True}), json.dumps(many)) == \
        'input, "uniqueItems": items 5 and 200000 are equal'
