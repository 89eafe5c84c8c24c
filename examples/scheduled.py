"""A flow that runs every five minutes."""
import time

from tolvane import cron, flow, interval


@flow(schedules=[interval(300, catchup="latest")], on_overlap="skip", timeout=60)
def heartbeat_report() -> None:
    """Prints the time; runs every five minutes."""
    print("tick at", time.strftime("%H:%M:%S"))


@flow(schedule=cron("0 7 * * 1-5", timezone="UTC"), after=None)
def morning_digest(limit: int = 5) -> None:
    """Weekday mornings at 07:00 UTC."""
    print(f"digest of the last {limit} items")
