import tolvane
from tolvane import _core


def test_version():
    assert _core.__version__ == "3.3.1"
    assert tolvane.__version__ == "3.3.1"
