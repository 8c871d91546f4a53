"""Sessions: one measurement's options, its run on a thread of its own, its events and its outcome.

Why a worker thread: ``kestrum_session_run`` blocks in C for the whole measurement, and Python delivers
Ctrl-C (``KeyboardInterrupt``) only to the main thread, between bytecodes. Were the main thread inside the
library, Ctrl-C would wait for the end of the measurement. So the run goes to a worker thread and the
caller's thread waits on a queue in short slices, where an interrupt can reach it; it then cancels the run,
waits for it to end and raises.

Why a queue: the library calls back on the thread that runs the session, and while the callback runs,
later events and the run's look at a cancel wait for it. The callback therefore only puts the event's
bytes on a queue; parsing them and every piece of host code (``on_event``, the body of a
``for event in session.events()`` loop) run on the caller's thread, where they cannot hold the run up.
"""

from __future__ import annotations

import json
import queue
import threading
from typing import Any, Callable, Dict, Generator, List, Optional, Union

from . import _library

#: How long the waiting thread sleeps at most before it looks again: the bound on how late a Ctrl-C is
#: seen (on Windows a blocked wait cannot be interrupted at all).
_SLICE = 0.1

#: Put on the queue by the worker after the run returned and its outcome was read.
_END = object()

Event = Dict[str, Any]


class MeasurementError(Exception):
    """A run that failed. ``str(error)`` is the session's error text, e.g. ``"Cancelled by user"``.

    ``result`` is the run's result document: the tests finished before the failure, and ``"error"``.
    """

    def __init__(self, message: str, result: Dict[str, Any]) -> None:
        super().__init__(message)
        self.message = message
        self.result = result


class Session:
    """One measurement against a kestrum-server, to run (and run again) with the same options.

    ``server`` is ``"HOST"``, ``"HOST:PORT"``, ``"[IPV6]"`` or ``"[IPV6]:PORT"``; every other option of the
    library's session interface is a keyword: ``port``, ``tests``, ``seconds``, ``flows``,
    ``latency_under_load``, ``family``, ``ping_count``, ``window_bytes``. They go into the library's JSON
    as given (an option given as None is left out, so the library's default applies); the library checks
    them when the run starts, and a bad one fails the run with the library's own words.

    The session holds a handle of the library until :meth:`close`; use it as a context manager::

        with kestrum.Session("192.0.2.10", tests=["download"], seconds=5) as session:
            for event in session.events():
                ...
            print(session.result)

    A session runs once at a time. :meth:`cancel` may be called from any thread.
    """

    def __init__(self, server: str, **options: Any) -> None:
        members: Dict[str, Any] = {"server": server}
        members.update((name, value) for name, value in options.items() if value is not None)
        #: The options as sent to the library (a JSON object).
        self.options_json: str = json.dumps(members)
        self._api = _library.load()
        # The library calls this object for as long as the handle lives: it must stay referenced at least
        # that long, or ctypes frees the thunk under a running session. It lives as long as self.
        self._callback = _library.EventCallback(self._deliver)
        self._handle_lock = threading.Lock()
        self._handle = self._api.session_new(self.options_json.encode("utf-8"), self._callback, None)
        if not self._handle:
            raise MemoryError("kestrum_session_new: out of memory")
        self._queue: "queue.SimpleQueue[Union[bytes, object]]" = queue.SimpleQueue()
        # Taken to start a run: two threads asking at once must not both start one.
        self._start_lock = threading.Lock()
        self._worker: Optional[threading.Thread] = None
        self._returned = threading.Event()
        self._result: Optional[Dict[str, Any]] = None
        self._error: Optional[str] = None

    # --- the outcome ------------------------------------------------------------------------------------

    @property
    def result(self) -> Optional[Dict[str, Any]]:
        """The result document of the last run that ended (with ``"error"`` when it failed); None before."""
        return self._result

    @property
    def error(self) -> Optional[str]:
        """Why the last run failed, in the library's words; None when it succeeded or before any run."""
        return self._error

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has released the library's handle."""
        return self._handle is None

    # --- running ----------------------------------------------------------------------------------------

    def run(self, on_event: Optional[Callable[[Event], None]] = None) -> Dict[str, Any]:
        """Runs the measurement and returns its result document.

        ``on_event``, when given, is called with each event (a dict) on this thread, as it arrives. Raises
        :class:`MeasurementError` with the session's error when the run fails, and ``KeyboardInterrupt``
        after a Ctrl-C has cancelled the run and the run has ended. An exception raised by ``on_event``
        cancels the run too, and is raised once the run has ended.
        """
        events = self.events()
        try:
            for event in events:
                if on_event is not None:
                    on_event(event)
        finally:
            events.close()
        if self._error is not None:
            raise MeasurementError(self._error, self._result or {})
        assert self._result is not None
        return self._result

    def events(self) -> Generator[Event, None, None]:
        """Runs the measurement and yields its events (dicts) as they arrive.

        The run starts when the first event is asked for, on a thread of its own. The last event is
        ``"result"`` or ``"error"``; once the iterator is exhausted, :attr:`result` and :attr:`error` hold the
        outcome (no exception is raised for a failed run: look at :attr:`error`). Leaving the loop early
        (``break``, an exception, closing the iterator) cancels the run and waits for it to end; a Ctrl-C
        while waiting for an event does the same, then raises ``KeyboardInterrupt``.
        """
        self._start()
        try:
            while True:
                item = self._next()
                if item is _END:
                    return
                assert isinstance(item, bytes)
                yield json.loads(item.decode("utf-8"))
        finally:
            self._end()

    def cancel(self) -> None:
        """Asks the running measurement to stop; it then fails with "Cancelled by user".

        Any thread, any time. As in the library, a cancel while no run is in progress applies to the next
        run of this session, which then ends at once. Does nothing once the session is closed.
        """
        with self._handle_lock:
            if self._handle is not None:
                self._api.session_cancel(self._handle)

    def close(self) -> None:
        """Releases the library's handle: a run still in progress is cancelled and waited for first.

        Calling it again does nothing. The session cannot run after it.
        """
        if self._handle is None:
            return
        self._end()
        with self._handle_lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                self._api.session_free(handle)

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A session dropped without close(): no run can be in progress (the worker holds a reference to the
        # session while it runs), so the handle can be freed here.
        try:
            if getattr(self, "_handle", None) is not None and self._worker is None:
                self._api.session_free(self._handle)
                self._handle = None
        except Exception:  # at interpreter exit the module's globals may be gone
            pass

    # --- inside -----------------------------------------------------------------------------------------

    def _deliver(self, event_json: Optional[bytes], _user_data: Optional[int]) -> None:
        # On the library's calling thread, inside kestrum_session_run: no host code here, only the copy
        # ctypes already made going onto the queue.
        if event_json is not None:
            self._queue.put(event_json)

    def _start(self) -> None:
        with self._start_lock:
            if self._handle is None:
                raise ValueError("the session is closed")
            if self._worker is not None:
                raise RuntimeError("the session is already running; a session runs once at a time")
            self._queue = queue.SimpleQueue()
            self._returned.clear()
            self._worker = threading.Thread(target=self._work, name="kestrum-session", daemon=False)
            self._worker.start()

    def _work(self) -> None:
        handle = self._handle
        try:
            status = self._api.session_run(handle)
            # Read here, on the thread that ran: the texts belong to the session and are read while no
            # run is in progress, as the library asks; ctypes copies them into bytes.
            result = self._api.session_result_json(handle) or b"{}"
            error = self._api.session_error(handle) or b""
            self._result = json.loads(result.decode("utf-8"))
            self._error = error.decode("utf-8") if status != 0 else None
            if status != 0 and not self._error:
                self._error = "the run failed without saying why"
        finally:
            self._returned.set()
            self._queue.put(_END)

    def _next(self) -> Union[bytes, object]:
        while True:
            try:
                return self._queue.get(timeout=_SLICE)
            except queue.Empty:
                continue

    def _end(self) -> None:
        """Waits for the worker to finish, cancelling the run first when it is still in progress.

        A Ctrl-C while waiting cancels the run (again) and is raised once the run has ended: the handle must
        not be freed, nor the session run again, while the library still runs it.
        """
        worker = self._worker
        if worker is None:
            return
        interrupted = False
        if not self._returned.is_set():
            self.cancel()
        while worker.is_alive():
            try:
                worker.join(_SLICE)
            except KeyboardInterrupt:
                interrupted = True
                self.cancel()
        self._worker = None
        if interrupted:
            raise KeyboardInterrupt


def measure(server: str, *, tests: Optional[List[str]] = None, seconds: Optional[float] = None,
            flows: Optional[int] = None, on_event: Optional[Callable[[Event], None]] = None,
            **options: Any) -> Dict[str, Any]:
    """Measures the path to a kestrum-server and returns the result document (a dict).

    ``server`` is ``"HOST"``, ``"HOST:PORT"``, ``"[IPV6]"`` or ``"[IPV6]:PORT"`` (port 9301 by default).
    ``tests`` is a list of ``"ping"``, ``"download"``, ``"upload"``, ``"bidirectional"`` (by default ping,
    download and upload), ``seconds`` the length of each transfer (by default 10), ``flows`` the TCP
    connections per direction (by default 1); other options of the library go in as keywords (see
    :class:`Session`). ``on_event`` is called with each event (a dict) on this thread as it arrives.

    Raises :class:`MeasurementError` with the session's error text when the run fails,
    ``KeyboardInterrupt`` after a Ctrl-C has cancelled the run and it has ended, and
    :class:`LibraryNotFound` when the library cannot be loaded::

        result = kestrum.measure("192.0.2.10:9301", seconds=5)
        print(result["download"]["mbps"], result["upload"]["mbps"])
    """
    with Session(server, tests=tests, seconds=seconds, flows=flows, **options) as session:
        return session.run(on_event=on_event)
