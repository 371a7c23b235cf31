package com.orvanti.toolbox.corvex.tarn;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/** The error with which a request failed, with the failed function's stack. */
public final class ErrorInfo {
    /** One frame of the failed function's stack. */
    public static final class StackFrame {
        private final String file;
        private final String name;
        private final int line;

        public StackFrame(String file, String name, int line) {
            this.file = file;
            this.name = name;
            this.line = line;
        }

        public String getFile() {
            return file;
        }

        public String getName() {
            return name;
        }

        public int getLine() {
            return line;
        }

        @Override
        public String toString() {
            return name + " (" + file + ":" + line + ")";
        }
    }

    private final String identifier;
    private final String message;
    private final List<StackFrame> stack = new ArrayList<>();

    public ErrorInfo(String identifier, String message) {
        this.identifier = identifier;
        this.message = message;
    }

    public void addStackFrame(String file, String name, int line) {
        stack.add(new StackFrame(file, name, line));
    }

    public String getIdentifier() {
        return identifier;
    }

    public String getMessage() {
        return message;
    }

    public List<StackFrame> getStackFrames() {
        return Collections.unmodifiableList(stack);
    }

    @Override
    public String toString() {
        return (identifier.isEmpty() ? "" : identifier + ": ") + message;
    }
}
