"""A flow that always fails, to show a Failed run with its traceback."""
from tolvane import flow, task


@task
def divide(a: int, b: int) -> float:
    return a / b


@flow(retries=0)
def always_fails(a: int = 1, b: int = 0) -> float:
    """Divides by zero unless told otherwise."""
    return divide(a, b)
