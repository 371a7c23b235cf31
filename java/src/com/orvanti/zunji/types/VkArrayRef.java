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

    /**
     * An array from copies of its parts.
     *
     * @param className "double", "logical" or "char"
     * @param dimensions the size of each dimension
     * @param data the elements in the platform's byte order, row-major
     */
    public VkArrayRef(String className, long[] dimensions, byte[] data) {
        this(className, dimensions.clone(), data.clone(), true);
    }

    // For the native library, whose fresh arrays need no defensive copy.
    private VkArrayRef(String className, long[] dimensions, byte[] data, boolean owned) {
        this.className = className;
        this.dimensions = dimensions;
        this.data = data;
    }

    /**
     * The array's class.
     *
     * @return "double", "logical" or "char"
     */
    public String getClassName() {
        return className;
    }

    /**
     * The size of each dimension.
     *
     * @return a copy of the dimensions
     */
    public long[] getDimensions() {
        return dimensions.clone();
    }

    /**
     * The product of the dimensions.
     *
     * @return the number of elements
     */
    public long getNumberOfElements() {
        long n = 1;
        for (long d : dimensions) {
            n *= d;
        }
        return n;
    }

    /**
     * The elements' bytes in the platform's byte order.
     *
     * @return a copy of the data
     */
    public byte[] getData() {
        return data.clone();
    }

    /**
     * The elements of a "double" array.
     *
     * @return the elements, row-major
     * @throws IllegalStateException when the array is not "double"
     */
    public double[] toDoubleArray() {
        require("double");
        double[] out = new double[data.length / Double.BYTES];
        buffer().asDoubleBuffer().get(out);
        return out;
    }

    /**
     * The elements of a "logical" array.
     *
     * @return the elements, row-major
     * @throws IllegalStateException when the array is not "logical"
     */
    public boolean[] toBooleanArray() {
        require("logical");
        boolean[] out = new boolean[data.length];
        for (int i = 0; i < data.length; i++) {
            out[i] = data[i] != 0;
        }
        return out;
    }

    /**
     * The text of a "char" array.
     *
     * @return the characters as a string
     * @throws IllegalStateException when the array is not "char"
     */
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
