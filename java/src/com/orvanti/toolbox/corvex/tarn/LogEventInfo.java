package com.orvanti.toolbox.corvex.tarn;

import java.util.Date;
import java.util.Map;

/** One log event of a server. */
public interface LogEventInfo {
    long getSequence();

    /** "INFO", "WARN" or "ERROR". */
    String getLevel();

    Date getTime();

    String getMessage();

    Map<String, String> getProperties();
}
