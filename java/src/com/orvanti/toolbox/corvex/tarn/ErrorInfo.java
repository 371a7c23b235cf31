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

        /**
         * A frame.
         *
         * @param file the source file
         * @param name the function
         * @param line the line number
         */
        public StackFrame(String file, String name, int line) {
            this.file = file;
            this.name = name;
            this.line = line;
        }

        /**
         * The source file.
         *
         * @return the file
         */
        public String getFile() {
            return file;
        }

        /**
         * The function.
         *
         * @return the function's name
         */
        public String getName() {
            return name;
        }

        /**
         * The line number.
         *
         * @return the line
         */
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

    /**
     * An error without stack frames yet; the native library adds them with {@link #addStackFrame}.
     *
     * @param identifier the error's identifier, such as "InVornak:timeout"
     * @param message the error's message
     */
    public ErrorInfo(String identifier, String message) {
        this.identifier = identifier;
        this.message = message;
    }

    /**
     * Appends one frame, innermost first; called by the native library while it builds the error.
     *
     * @param file the source file
     * @param name the function
     * @param line the line number
     */
    public void addStackFrame(String file, String name, int line) {
        stack.add(new StackFrame(file, name, line));
    }

    // Another listener's own error, whose frames the first one's additions do not reach.
    ErrorInfo copy() {
        ErrorInfo c = new ErrorInfo(identifier, message);
        c.stack.addAll(stack);
        return c;
    }

    /**
     * The error's identifier.
     *
     * @return the identifier
     */
    public String getIdentifier() {
        return identifier;
    }

    /**
     * The error's message.
     *
     * @return the message
     */
    public String getMessage() {
        return message;
    }

    /**
     * The failed function's stack.
     *
     * @return the frames, unmodifiable
     */
    public List<StackFrame> getStackFrames() {
        return Collections.unmodifiableList(stack);
    }

    @Override
    public String toString() {
        return (identifier.isEmpty() ? "" : identifier + ": ") + message;
    }
}
