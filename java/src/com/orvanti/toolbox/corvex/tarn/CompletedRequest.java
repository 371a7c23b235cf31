package com.orvanti.toolbox.corvex.tarn;

import com.orvanti.zunji.types.VkArrayRef;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.Objects;

/**
 * One completed request: its start and done events paired, as a listener made by
 * {@link RequestInfoListener#onCompleted} hears it.
 *
 * <p>The times are taken when the events reach Java, on the delivery thread: the start time is
 * when the start event was delivered, the duration runs from there to the delivery of the done
 * event. While the delivery thread keeps up (see the README's listener threads) that is the time
 * the server took, to within the delivery of one event.
 *
 * @param requestId the request's number, as in its start and done events
 * @param component the component called
 * @param function the function called
 * @param resultCount how many results the caller asked for
 * @param arguments the call's arguments, in order; unmodifiable
 * @param results the function's results, in order; empty when the request failed; unmodifiable
 * @param status the HTTP status the request was answered with: 200 without an error, else the
 *     status of the error's identifier (see {@link #statusOf(ErrorInfo)})
 * @param error the error the request failed with, or null when it succeeded
 * @param startTime when the start event was delivered
 * @param duration from the start event's delivery to the done event's
 */
public record CompletedRequest(long requestId, String component, String function, int resultCount,
        List<VkArrayRef> arguments, List<VkArrayRef> results, int status, ErrorInfo error,
        Instant startTime, Duration duration) {

    /**
     * Checks and copies the lists.
     *
     * @param requestId the request's number
     * @param component the component called
     * @param function the function called
     * @param resultCount how many results the caller asked for
     * @param arguments the arguments
     * @param results the results
     * @param status the HTTP status
     * @param error the error, or null
     * @param startTime when the start event was delivered
     * @param duration from the start event's delivery to the done event's
     * @throws NullPointerException when anything but the error is null
     */
    public CompletedRequest {
        Objects.requireNonNull(component, "component");
        Objects.requireNonNull(function, "function");
        // An array may itself be null (a result the function left out), so no List.copyOf.
        arguments = Collections.unmodifiableList(new ArrayList<>(Objects.requireNonNull(arguments, "arguments")));
        results = Collections.unmodifiableList(new ArrayList<>(Objects.requireNonNull(results, "results")));
        Objects.requireNonNull(startTime, "startTime");
        Objects.requireNonNull(duration, "duration");
    }

    /**
     * The path the request was made to.
     *
     * @return "/component/function"
     */
    public String path() {
        return "/" + component + "/" + function;
    }

    /**
     * Whether the function answered with results.
     *
     * @return true when there is no error
     */
    public boolean succeeded() {
        return error == null;
    }

    /**
     * The HTTP status a request that reached a function is answered with, from its error: 200 for
     * none, the server's status for its own identifiers ({@code InVornak:timeout} 504,
     * {@code InVornak:busy} 503, ...; the table of docs/functions.md), and 500 for any other
     * identifier, which is a function's own error.
     *
     * @param error the done event's error, or null
     * @return the status
     */
    public static int statusOf(ErrorInfo error) {
        return RequestPairing.statusOf(error);
    }

    /**
     * The request as a log line would show it.
     *
     * @return "POST /component/function STATUS DURATION ms", and the error when there is one
     */
    @Override
    public String toString() {
        String line = String.format(Locale.ROOT, "POST %s %d %.1f ms", path(), status, duration.toNanos() / 1e6);
        return error == null ? line : line + " " + error;
    }
}
