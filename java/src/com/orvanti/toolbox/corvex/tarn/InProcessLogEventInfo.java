package com.orvanti.toolbox.corvex.tarn;

import java.util.Collections;
import java.util.Date;
import java.util.Map;

/** A log event of an in-process server; built by the native library, immutable. */
public final class InProcessLogEventInfo implements LogEventInfo {
    private final long sequence;
    private final String level;
    private final Date time;
    private final String message;
    private final Map<String, String> properties;

    /**
     * An event with all its parts.
     *
     * @param sequence the event's number
     * @param level "INFO", "WARN" or "ERROR"
     * @param time when it happened
     * @param message what happened
     * @param properties details by name, or null for none
     */
    public InProcessLogEventInfo(long sequence, String level, Date time, String message, Map<String, String> properties) {
        this.sequence = sequence;
        this.level = level;
        this.time = time == null ? null : new Date(time.getTime());
        this.message = message;
        this.properties = properties == null ? Map.of() : Collections.unmodifiableMap(properties);
    }

    @Override
    public long getSequence() {
        return sequence;
    }

    @Override
    public String getLevel() {
        return level;
    }

    /** {@inheritDoc} A fresh copy on every call. */
    @Override
    public Date getTime() {
        return time == null ? null : new Date(time.getTime());
    }

    @Override
    public String getMessage() {
        return message;
    }

    @Override
    public Map<String, String> getProperties() {
        return properties;
    }

    @Override
    public String toString() {
        return "#" + sequence + " " + level + " " + message + (properties.isEmpty() ? "" : " " + properties);
    }
}
