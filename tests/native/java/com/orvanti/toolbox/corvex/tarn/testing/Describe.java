package com.orvanti.toolbox.corvex.tarn.testing;

import com.orvanti.toolbox.corvex.tarn.ErrorInfo;
import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.ServerEventInfo;
import com.orvanti.zunji.types.VkArrayRef;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/** One-line descriptions of received events, for the native tests to compare. */
public final class Describe {
    private Describe() {}

    public static String of(Object event) {
        if (event instanceof ServerEventInfo) {
            ServerEventInfo e = (ServerEventInfo) event;
            return e.isSuccess() ? e.getEvent().name()
                    : e.getEvent() + " " + e.getExceptionType() + " [" + e.getMessage() + "]";
        }
        if (event instanceof LogEventInfo) {
            LogEventInfo e = (LogEventInfo) event;
            Map<String, String> sorted = new TreeMap<>(e.getProperties());
            return "log #" + e.getSequence() + " " + e.getLevel() + " [" + e.getMessage() + "] t="
                    + (e.getTime() == null ? "null" : Long.toString(e.getTime().getTime())) + " " + sorted;
        }
        if (event instanceof RequestEventStartInfo) {
            RequestEventStartInfo e = (RequestEventStartInfo) event;
            return "start #" + e.getRequestId() + " " + e.getFunctionPath() + " n=" + e.getResultCount() + " "
                    + arrays(e.getArguments(), e.getArgumentSizes());
        }
        if (event instanceof RequestEventDoneInfo) {
            RequestEventDoneInfo e = (RequestEventDoneInfo) event;
            return "done #" + e.getRequestId() + " " + error(e.getError()) + " "
                    + arrays(e.getResults(), e.getResultSizes());
        }
        return String.valueOf(event);
    }

    private static String error(ErrorInfo error) {
        if (error == null) {
            return "ok";
        }
        StringBuilder b = new StringBuilder("error[" + error.getIdentifier() + "|" + error.getMessage() + "]");
        for (ErrorInfo.StackFrame f : error.getStackFrames()) {
            b.append(" at ").append(f.getFile()).append('|').append(f.getName()).append('|').append(f.getLine());
        }
        return b.toString();
    }

    private static String arrays(List<VkArrayRef> arrays, List<Long> sizes) {
        StringBuilder b = new StringBuilder("[");
        for (int i = 0; i < arrays.size(); i++) {
            if (i > 0) {
                b.append("; ");
            }
            VkArrayRef a = arrays.get(i);
            b.append(a == null ? "null" : a.toString()).append(" (").append(sizes.get(i)).append(" B)");
        }
        return b.append("]").toString();
    }
}
