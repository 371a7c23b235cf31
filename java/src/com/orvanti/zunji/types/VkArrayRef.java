package com.orvanti.zunji.types;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;

/**
 * A host array as Java sees it: its class ("double", "logical" or "char"), its dimensions and a
 * copy of its data in the platform's byte order, elements in row-major order.
 */
public final class VkArrayRef {
    private final String className;
    private final long[] dimensions;
    private final byte[] data;

    public VkArrayRef(String className, long[] dimensions, byte[] data) {
        this(className, dimensions.clone(), data.clone(), true);
    }

    // For the native library, whose fresh arrays need no defensive copy.
    private VkArrayRef(String className, long[] dimensions, byte[] data, boolean owned) {
        this.className = className;
        this.dimensions = dimensions;
        this.data = data;
    }

    public String getClassName() {
        return className;
    }

    public long[] getDimensions() {
        return dimensions.clone();
    }

    public long getNumberOfElements() {
        long n = 1;
        for (long d : dimensions) {
            n *= d;
        }
        return n;
    }

    public byte[] getData() {
        return data.clone();
    }

    public double[] toDoubleArray() {
        require("double");
        double[] out = new double[data.length / Double.BYTES];
        buffer().asDoubleBuffer().get(out);
        return out;
    }

    public boolean[] toBooleanArray() {
        require("logical");
        boolean[] out = new boolean[data.length];
        for (int i = 0; i < data.length; i++) {
            out[i] = data[i] != 0;
        }
        return out;
    }

    public String toText() {
        require("char");
        char[] out = new char[data.length / Character.BYTES];
        buffer().asCharBuffer().get(out);
        return new String(out);
    }

    private ByteBuffer buffer() {
        return ByteBuffer.wrap(data).order(ByteOrder.nativeOrder());
    }

    private void require(String expected) {
        if (!expected.equals(className)) {
            throw new IllegalStateException("array is " + className + ", not " + expected);
        }
    }

    @Override
    public String toString() {
        String dims = Arrays.stream(dimensions).mapToObj(Long::toString).reduce((a, b) -> a + "x" + b).orElse("");
        switch (className) {
            case "double":
                return dims + " double " + Arrays.toString(toDoubleArray());
            case "logical":
                return dims + " logical " + Arrays.toString(toBooleanArray());
            case "char":
                return dims + " char \"" + toText() + "\"";
            default:
                return dims + " " + className + " (" + data.length + " bytes)";
        }
    }
}
