"""Where tasks run: on a ``distributed`` client's workers, or one after the other in
this process when there is no client. Both offer the same few calls, so the planning
and the drivers are written once."""

import uuid
import warnings


class _Done:
    """The result of a task run in this process, read like a future."""

    def __init__(self, value):
        self.value = value

    def result(self):
        return self.value


def _resolve(value):
    if isinstance(value, _Done):
        return value.value
    if isinstance(value, list):
        return [_resolve(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_resolve(v) for v in value)
    return value


class InProcess:
    """Runs each task at once in this process (no client anywhere)."""

    def submit(self, fn, *args, key=None):
        return _Done(fn(*_resolve(args)))

    def gather(self, futures):
        return [f.value for f in futures]

    def as_completed(self, futures):
        return iter(futures)

    def progress(self, futures):
        pass

    def release(self, futures):
        pass


class Distributed:
    """Runs tasks on a ``distributed`` client's workers, under keys named by stage."""

    def __init__(self, client):
        self.client = client
        self.run_id = uuid.uuid4().hex[:8]

    def submit(self, fn, *args, key):
        # Named keys show on the dashboard by stage; pure=False skips hashing the chunks.
        # Chunks travel inside their tasks on purpose (scattered data is lost with its
        # worker, a task is run again): Dask's advice to scatter them does not apply.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Large object of size", category=UserWarning)
            return self.client.submit(fn, *args, key=f"quorix-{key}-{self.run_id}", pure=False)

    def gather(self, futures):
        return self.client.gather(futures)

    def as_completed(self, futures):
        from distributed import as_completed

        for future in as_completed(futures):
            yield future

    def progress(self, futures):
        from distributed import progress

        progress(futures)

    def release(self, futures):
        for future in futures:
            future.release()


def runner_for(client):
    """The runner for `client` (a Client, a scheduler address, or None for the default
    client if there is one, else this process), and the client it opened, to close."""
    if client is None:
        try:
            from distributed import default_client

            client = default_client()
        except (ImportError, ValueError):
            return InProcess(), None
    owned = None
    if isinstance(client, str):
        from distributed import Client

        client = owned = Client(client)
    return Distributed(client), owned
