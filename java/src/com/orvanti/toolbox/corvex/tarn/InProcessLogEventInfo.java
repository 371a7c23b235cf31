package com.orvanti.toolbox.corvex.tarn;

import java.util.Collections;
import java.util.Date;
import java.util.Map;

/** A log event of an in-process server; built by the native library. */
public final class InProcessLogEventInfo implements LogEventInfo {
    private final long sequence;
    private final String level;
    private final Date time;
    private final String message;
    private final Map<String, String> properties;

    public InProcessLogEventInfo(long sequence, String level, Date time, String message, Map<String, String> properties) {
        this.sequence = sequence;
        this.level = level;
        this.time = time;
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

    @Override
    public Date getTime() {
        return time;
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
