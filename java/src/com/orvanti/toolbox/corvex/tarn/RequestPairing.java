package com.orvanti.toolbox.corvex.tarn;

import com.orvanti.zunji.types.VkArrayRef;
import java.time.Clock;
import java.time.Duration;
import java.time.Instant;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Pairs request start and done events by request id into {@link CompletedRequest}s.
 *
 * <p>A start waits here for its done event. The server keeps or drops a request's two events
 * together, but a listener added or removed between them, or a done event lost for any other
 * reason, would leave a start waiting for good: so at most {@code limit} starts wait, and the
 * oldest gives way to a new one. Safe for use from several threads.
 */
final class RequestPairing {
    /** Starts kept waiting by default: far more requests than a server has in flight at once. */
    static final int DEFAULT_LIMIT = 10_000;

    private static final Map<String, Integer> STATUS_BY_IDENTIFIER = Map.ofEntries(
            Map.entry("InVornak:unknownFunction", 404),
            Map.entry("InVornak:cancelled", 499),
            Map.entry("InVornak:busy", 503),
            Map.entry("InVornak:stopped", 503),
            Map.entry("InVornak:unavailable", 503),
            Map.entry("InVornak:tooManyConnections", 503),
            Map.entry("InVornak:timeout", 504));

    private record Pending(RequestEventStartInfo start, Instant startTime, long startNanos, Object tag) {}

    /** A completed request and what its start was given to carry along. */
    record Paired(CompletedRequest completed, Object tag) {}

    private final int limit;
    private final Clock clock;
    private final LinkedHashMap<Long, Pending> pending = new LinkedHashMap<>();
    private long evicted;
    private long unmatched;

    RequestPairing() {
        this(DEFAULT_LIMIT, Clock.systemUTC());
    }

    RequestPairing(int limit, Clock clock) {
        if (limit < 1) {
            throw new IllegalArgumentException("at least one start must be able to wait, not " + limit);
        }
        this.limit = limit;
        this.clock = clock;
    }

    /** A request has started, now. */
    void start(RequestEventStartInfo info) {
        start(info, clock.instant(), System.nanoTime());
    }

    /** A request has started, now, with something of the caller's to hand back at its end. */
    void start(RequestEventStartInfo info, Object tag) {
        start(info, clock.instant(), System.nanoTime(), tag);
    }

    /** The done event, now; the completed request, or null when its start is not here. */
    CompletedRequest done(RequestEventDoneInfo info) {
        return done(info, System.nanoTime());
    }

    /** The done event, now; the completed request with its start's tag, or null. */
    Paired take(RequestEventDoneInfo info) {
        return take(info, System.nanoTime());
    }

    void start(RequestEventStartInfo info, Instant time, long nanos) {
        start(info, time, nanos, null);
    }

    synchronized void start(RequestEventStartInfo info, Instant time, long nanos, Object tag) {
        // A second start of one id (the listener added twice) replaces the first.
        pending.remove(info.getRequestId());
        pending.put(info.getRequestId(), new Pending(info, time, nanos, tag));
        Iterator<Pending> oldest = pending.values().iterator();
        while (pending.size() > limit) {
            oldest.next();
            oldest.remove();
            evicted++;
        }
    }

    CompletedRequest done(RequestEventDoneInfo info, long nanos) {
        Paired paired = take(info, nanos);
        return paired == null ? null : paired.completed();
    }

    synchronized Paired take(RequestEventDoneInfo info, long nanos) {
        Pending p = pending.remove(info.getRequestId());
        if (p == null) {
            unmatched++;
            return null;
        }
        String path = p.start.getFunctionPath();
        int slash = path.indexOf('/');
        String component = slash < 0 ? path : path.substring(0, slash);
        String function = slash < 0 ? "" : path.substring(slash + 1);
        List<VkArrayRef> results = info.getResults();
        return new Paired(new CompletedRequest(info.getRequestId(), component, function, p.start.getResultCount(),
                p.start.getArguments(), results == null ? List.of() : results, statusOf(info.getError()),
                info.getError(), p.startTime, Duration.ofNanos(Math.max(0, nanos - p.startNanos))), p.tag);
    }

    /** Starts waiting for their done event. */
    synchronized int waiting() {
        return pending.size();
    }

    /** Starts given up on, the oldest first, to keep within the limit. */
    synchronized long evicted() {
        return evicted;
    }

    /** Done events whose start was not waiting. */
    synchronized long unmatched() {
        return unmatched;
    }

    int limit() {
        return limit;
    }

    static int statusOf(ErrorInfo error) {
        if (error == null) {
            return 200;
        }
        return STATUS_BY_IDENTIFIER.getOrDefault(error.getIdentifier(), 500);
    }
}
