package com.orvanti.toolbox.corvex.tarn.testing;

import java.util.AbstractList;
import java.util.List;

/** A list that reports any size and counts the calls of get. */
public final class CountingList extends AbstractList<Object> {
    private final List<Object> items;
    private final int reportedSize;
    public int gets;

    public CountingList(List<Object> items, int reportedSize) {
        this.items = items;
        this.reportedSize = reportedSize;
    }

    @Override
    public Object get(int index) {
        gets++;
        return items.get(index);
    }

    @Override
    public int size() {
        return reportedSize;
    }
}
