"""A small extract-transform-load flow with tasks, logs and an artifact."""
import logging

import tolvane
from tolvane import flow, task

log = logging.getLogger("examples.etl")


@task
def extract(rows: int) -> list[int]:
    log.info("extracting %d rows", rows)
    return list(range(rows))


@task(retries=2)
def transform(values: list[int]) -> list[int]:
    return [v * v for v in values]


@task
def load(values: list[int]) -> int:
    total = sum(values)
    print(f"loaded {len(values)} values, total {total}")
    return total


@flow(resources={"warehouse": 1}, max_concurrent=2)
def etl(rows: int = 10) -> int:
    """Squares a range of numbers and reports the total."""
    total = load(transform(extract(rows)))
    tolvane.artifact("table", {"rows": rows, "total": total}, key="etl-summary")
    tolvane.emit_event("examples.etl.loaded", {"total": total})
    return total
