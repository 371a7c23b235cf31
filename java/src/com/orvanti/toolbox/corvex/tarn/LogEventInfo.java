package com.orvanti.toolbox.corvex.tarn;

import java.time.Instant;
import java.util.Date;
import java.util.Map;

/** One log event of a server. */
public interface LogEventInfo {
    /**
     * The event's number; later events of one server have larger numbers.
     *
     * @return the sequence number
     */
    long getSequence();

    /**
     * The level: "INFO", "WARN" or "ERROR".
     *
     * @return the level
     */
    String getLevel();

    /**
     * When the event happened.
     *
     * @return the time
     */
    Date getTime();

    /**
     * When the event happened, as an {@link Instant}.
     *
     * @return the time, or null when the event has none
     */
    default Instant getInstant() {
        Date time = getTime();
        return time == null ? null : time.toInstant();
    }

    /**
     * What happened, in a short sentence.
     *
     * @return the message
     */
    String getMessage();

    /**
     * Details by name. For an answered request: {@code method}, {@code path}, {@code status},
     * {@code duration_ms} and {@code remote}.
     *
     * @return the properties, unmodifiable
     */
    Map<String, String> getProperties();
}
