"""A flow with a date parameter: run it for one day, or backfill it over a range of days."""
import datetime

from tolvane import flow


@flow
def daily_report(day: datetime.date) -> str:
    """Reports on one day; a backfill runs it once for each day of a range."""
    print(f"report for {day:%A %d %B %Y}")
    return day.isoformat()
