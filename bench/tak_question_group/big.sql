-- The large question: every row of the benchmark table.
select * from big
